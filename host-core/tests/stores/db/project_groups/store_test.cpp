/*
 * Builds project group documents as raw JSON text and checks how they are parsed, validated,
 * listed and looked up. The GroupDocuments and GroupRoots tests call the functions without a
 * database; the Store tests write documents with put_doc or add folders with project_id and read
 * them back. Listings merge two sources: stored groups, and project rows that no stored group
 * claims, which appear with "legacy:" before the folder path as their id. Errors are compared by
 * their full text, so a reworded message fails here.
 */
#include <variant>

#include "fixture.hpp"
#include "core/records/json_writer.hpp"

namespace host::db::project_groups::test {
namespace {

using nlohmann::json;

// Writes one stored group with all times at 1 and not pinned. `extra` holds raw JSON members
// without a leading comma; nothing checks them here, so a test can pass wrongly typed values.
std::string stored_text(const std::string& id, const std::string& name, const std::string& primary,
                        const std::vector<std::string>& roots, const std::string& extra = "") {
  // Made an array at once so that empty `roots` are written as [] and not as null.
  json r = json::array();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    r.push_back({{"path", roots[i]}, {"name", "n"}, {"position", static_cast<std::int64_t>(i)}});
  }
  std::string text = json{{"id", id}, {"name", name}, {"primaryPath", primary}, {"roots", r}, {"createdAt", 1},
                          {"updatedAt", 1}, {"pinned", false}, {"lastOpenedAt", 1}}
                         .dump();
  // The dumped text ends in its closing brace, so inserting at size() - 1 lands just inside it:
  // {"a":1} with "b":2 becomes {"a":1,"b":2}.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

TEST(GroupDocuments, ReadingChecksTheGroupAndItsHosts) {
  struct Row {
    std::string extra;
    std::variant<std::vector<RemoteProjectHost>, std::string> expected;  // hosts, or the error
    ProjectCategory category = ProjectCategory::local;
  };
  using Hosts = std::vector<RemoteProjectHost>;
  // An accepted host makes the category remote, even when the document says organization. A
  // "remote" object is the single-host form: its values are trimmed, and it gives way to "hosts".
  // With an empty key or a path that is no string it is ignored, but a relative path in it is an
  // error, as are a bad key or an unknown field in "hosts".
  const Row rows[] = {
      {"", Hosts{}},
      {R"("category":"organization")", Hosts{}, ProjectCategory::organization},
      {R"("hosts":[{"hostKey":"h","path":"/p"}])", Hosts{{"h", "/p", {}, {}}}, ProjectCategory::remote},
      {R"("category":"organization","hosts":[{"hostKey":"h","path":"/p"}])", Hosts{{"h", "/p", {}, {}}},
       ProjectCategory::remote},
      {R"("remote":{"hostKey":"  h  ","path":" /p "})", Hosts{{"h", "/p", {}, {}}}, ProjectCategory::remote},
      {R"("remote":{"hostKey":"h","path":"p"})", "invalid remote project host path"},
      {R"("remote":{"hostKey":"","path":"/p"})", Hosts{}},
      {R"("remote":{"hostKey":"h","path":7})", Hosts{}},
      {R"("remote":"h:/p")", Hosts{}},
      {R"("hosts":[{"hostKey":"a","path":"/a"}],"remote":{"hostKey":"b","path":"/b"})", Hosts{{"a", "/a", {}, {}}},
       ProjectCategory::remote},
      {R"("hosts":[{"hostKey":"a:b","path":"/a"}])", "invalid remote project host"},
      {R"("hosts":[{"hostKey":"a","path":"/a","port":22}])",
       "unknown field `port`, expected one of `hostKey`, `path`, `hostProjectId`, `label`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    auto got = parse_stored_group(stored_text("g", "N", "/a", {"/a"}, row.extra));
    if (auto* error = std::get_if<std::string>(&row.expected)) {
      EXPECT_EQ(error_of(got), *error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->hosts, std::get<Hosts>(row.expected));
    EXPECT_EQ(got->category, row.category);
  }

  struct Bad {
    std::string text;
    std::string error;
  };
  // The primary path must equal the first root as text, so "/a" against "/a/" is refused without
  // any normalising. A blank primary path counts as none, even if the first root is just as blank.
  // For the cut-off "[1,2" the reported column is 4, its last character.
  const Bad bad[] = {
      {stored_text(" ", "N", "/a", {"/a"}), "project group record is missing an id or name"},
      {stored_text("g", "\t", "/a", {"/a"}), "project group record is missing an id or name"},
      {stored_text("g", "N", "/a", {}), "project group record must contain a primary root"},
      {stored_text("g", "N", "  ", {"  "}), "project group record must contain a primary root"},
      {stored_text("g", "N", "/a", {"/a/"}), "project group primary root must be first"},
      {stored_text("g", "N", "/a", {"/b", "/a"}), "project group primary root must be first"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct ProjectGroupRecord"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of(parse_stored_group(b.text)), b.error) << b.text;
}

TEST(GroupDocuments, HostChecksAndTheirLimits) {
  const std::string ctl(1, '\x01');
  struct Row {
    RemoteProjectHost host;
    std::string error;  // empty: passes
  };
  // Rows sit on both sides of each limit: a key passes at length 200 and fails at 201, a path
  // passes at 1 + 4095 = 4096 and fails at 4097, an id passes at 256 and fails at 257. A host may
  // go without a path if its project id isn't blank, yet an id given as "" fails even beside a
  // good path.
  const Row rows[] = {
      {{std::string(200, 'k'), "/p", {}, {}}, ""},
      {{std::string(201, 'k'), "/p", {}, {}}, "invalid remote project host"},
      {{"  ", "/p", {}, {}}, "invalid remote project host"},
      {{"a:b", "/p", {}, {}}, "invalid remote project host"},
      {{std::string("a") + ctl, "/p", {}, {}}, "invalid remote project host"},
      {{"a\xC2\x85", "/p", {}, {}}, "invalid remote project host"},  // NEL, a C1 control
      {{"caf\xC3\xA9", "/p", {}, {}}, ""},
      {{"h", std::string("/").append(4095, 'p'), {}, {}}, ""},
      {{"h", std::string("/").append(4096, 'p'), {}, {}}, "invalid remote project host path"},
      {{"h", "p", {}, {}}, "invalid remote project host path"},
      {{"h", "/p\n", {}, {}}, "invalid remote project host path"},
      {{"h", "", {}, {}}, "remote project host requires a path or a host project id"},
      {{"h", "", "   ", {}}, "remote project host requires a path or a host project id"},
      {{"h", "", "id", {}}, ""},
      {{"h", "/p", "", {}}, "invalid host project id"},
      {{"h", "/p", std::string(256, 'i'), {}}, ""},
      {{"h", "", std::string(257, 'i'), {}}, "invalid host project id"},
      {{"h", "/p", {}, "label\x01 is never checked"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host.hostKey.substr(0, 10) + " " + row.host.path.substr(0, 10));
    auto got = validate_remote_project_host(row.host);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, row.error);
    }
  }
  // Optional members that are unset are left out, not written as null.
  EXPECT_EQ(records::to_json_text(serialize_remote_project_host({"h", "/p", {}, {}})), R"({"hostKey":"h","path":"/p"})");
  // Fields are numbered from zero in the order the error text lists them, so `label`, the fourth,
  // is 3.
  EXPECT_EQ(visit_remote_project_host_field("label").value(), 3u);
  EXPECT_EQ(visit_remote_project_host_field("port").error(),
            "unknown field `port`, expected one of `hostKey`, `path`, `hostProjectId`, `label`");
  EXPECT_EQ(records::to_json_text(serialize_remote_workspace("h", "/w")), R"({"host_key":"h","path":"/w"})");
}

TEST_F(Store, ProjectRowsWithoutAStoredGroupListAsLegacyGroups) {
  EXPECT_TRUE(ok(list_project_groups(db)).empty());
  const std::string a = folder("a");
  project_id(a);
  auto groups = ok(list_project_groups(db));
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[0];
  EXPECT_EQ(g.id, "legacy:" + a);
  EXPECT_TRUE(g.legacy);
  EXPECT_EQ(g.category, ProjectCategory::local);
  EXPECT_EQ(g.roots, (std::vector<ProjectGroupRoot>{{a, "a", 0}}));
  EXPECT_EQ(g.updatedAt, g.lastOpenedAt);
}

TEST_F(Store, StoredRootsAndDetachedPathsClaimTheirFolders) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  for (const auto& p : {a, b, c}) project_id(p);
  // The stored root carries a trailing slash: claims compare normalised paths.
  put_doc(kGroupsNamespace, "g", stored_text("g", "G", a + "/", {a + "/"}, "\"detachedPaths\":[\"" + b + "\", \" \"]"));
  // The blank detached path does not fail the listing, and b, though only detached, gets no legacy
  // group either.
  auto groups = ok(list_project_groups(db));
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy:" + c, "g"}));  // c was opened later
}

TEST_F(Store, ListOrdersPinnedThenRecentThenLowerCasedName) {
  auto group = [&](const std::string& key, const std::string& name, bool pinned, std::int64_t opened) {
    const std::string path = folder(key);
    json doc = json::parse(stored_text(key, name, path, {path}));
    doc["pinned"] = pinned;
    doc["lastOpenedAt"] = opened;
    put_doc(kGroupsNamespace, key, doc.dump());
  };
  group("k1", "beta", false, 10);
  group("k2", "Alpha", false, 10);
  group("k3", "\xC3\x89t\xC3\xA9", false, 10);  // "Été" sorts by its lower-cased bytes, after "beta"
  group("k4", "zulu", true, 1);
  group("k5", "later", false, 20);
  group("k6", "alpha", false, 10);  // equal to k2 after lower-casing: key order holds
  std::vector<std::string> ids;
  for (const auto& g : ok(list_project_groups(db))) ids.push_back(g.id);
  // k4 leads because it is pinned, although opened at 1; k5 follows with 20. The four opened at 10
  // go by name: alpha twice, beta, then the one whose first byte is 0xC3, above any ASCII letter.
  EXPECT_EQ(ids, (std::vector<std::string>{"k4", "k5", "k2", "k6", "k1", "k3"}));
}

TEST_F(Store, OneUnreadableDocumentFailsEveryListingAndLookup) {
  const std::string a = folder("a");
  // Well-formed JSON, but the primary path and the first root differ by a slash. Such a document
  // is not skipped: even the rename stops with its parse error.
  put_doc(kGroupsNamespace, "g", stored_text("g", "G", a, {a + "/"}));
  EXPECT_EQ(error_of(list_project_groups(db)), "project group primary root must be first");
  EXPECT_EQ(error_of(find_group_for_path(db, a)), "project group primary root must be first");
  EXPECT_EQ(error_of(rename_project_group(db, "g", "x")), "project group primary root must be first");
}

TEST_F(Store, LookupsByIdAndPath) {
  const std::string a = folder("a"), b = folder("b"), lone = folder("lone");
  project_id(lone);
  put_doc(kGroupsNamespace, "g", stored_text("g", "G", a, {a}, "\"detachedPaths\":[\"" + b + "\"]"));

  // get_project_group trims the id it is given, while get_project_group_for_host_task wants it
  // exact.
  EXPECT_EQ(ok(get_project_group(db, "  g ")).value().name, "G");
  EXPECT_FALSE(ok(get_project_group_for_host_task(db, "  g ")).has_value());
  EXPECT_EQ(ok(get_project_group_for_host_task(db, "g")).value().id, "g");
  // The path is normalised, so its trailing slash does not matter. A detached folder does not
  // belong to the group, and an unknown group gives false, not an error.
  EXPECT_TRUE(ok(group_contains_path(db, " g", a + "/")));
  EXPECT_FALSE(ok(group_contains_path(db, "g", b)));
  EXPECT_FALSE(ok(group_contains_path(db, "nope", a)));

  EXPECT_FALSE(ok(find_group_for_path(db, "   ")).has_value());
  EXPECT_FALSE(ok(find_group_for_path(db, b)).has_value());  // only detached
  EXPECT_EQ(ok(find_group_for_path(db, a + "/")).value().id, "g");
  // Only find_group_for_path falls back to project rows; find_stored_group_for_path stops at
  // stored documents.
  EXPECT_EQ(ok(find_group_for_path(db, lone)).value().id, "legacy:" + lone);
  EXPECT_FALSE(ok(find_stored_group_for_path(db, lone)).has_value());
  EXPECT_EQ(ok(find_stored_group_for_path(db, a)).value().id, "g");
}

TEST(GroupRoots, NamedAfterTheLastComponentFromTheFirstPosition) {
  // Positions count on from 3, giving 3, 4 and 5. "/" and a path ending in ".." offer no usable
  // last component and are named "workspace"; the paths themselves stay unresolved.
  auto roots = build_group_roots({"/w/app", "/", "/w/x/.."}, 3);
  EXPECT_EQ(roots, (std::vector<ProjectGroupRoot>{{"/w/app", "app", 3}, {"/", "workspace", 4}, {"/w/x/..", "workspace", 5}}));
}

}  // namespace
}  // namespace host::db::project_groups::test
