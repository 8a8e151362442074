/*
 * Covers what goes away, and what must stay, when a group is deleted, loses a folder or unlinks a
 * remote host. Deleting a group reaches beyond its own documents to its sessions, their transcript
 * files and the projects row of its primary folder, so the tests mix rows that belong to the group
 * with near neighbours that do not. Running turns and folders shared with other groups are the two
 * conditions that hold a removal back.
 */
#include "fixture.hpp"

#include <filesystem>
#include <fstream>

#include "domain/sessions/rows.hpp"

namespace host::db::project_groups::test {
namespace {

using nlohmann::json;

// Starts each test with a group over a and b, where a is the primary folder. The group has a
// record, instructions and memory, which is why documents() gives 3 until the group is removed.
class Removal : public Store {
 protected:
  void SetUp() override {
    // Has to run first, because it opens the database that the calls below write to.
    Store::SetUp();
    a = folder("a");
    b = folder("b");
    group = ok(create_project_group(db, "G", {a, b}));
    ok(set_project_group_instructions(db, group.id, "i"));
    ok(set_project_group_memory(db, group.id, json::array({{{"id", "m"}, {"title", ""}, {"content", "c"}}})));
  }
  std::int64_t sessions() { return count("SELECT COUNT(*) FROM sessions"); }
  std::int64_t documents() { return count("SELECT COUNT(*) FROM kv WHERE ns LIKE 'projectGroup%'"); }
  std::string a, b;
  ProjectGroupRecord group;
  // Members are initialised in declaration order, so files must stay below store. The database is
  // not open yet at this point; SetUp does that later.
  sessions::StoreContext store{db, tmp_.path()};
  sessions::SessionFiles files{store};
};

TEST_F(Removal, DeleteTakesTheGroupItsSessionsAndItsPrimaryFolder) {
  add_session("in-group", std::nullopt, group.id);
  add_session("in-group-deleted", std::nullopt, group.id, true);
  add_session("in-primary", project_id(a), std::nullopt);
  add_session("in-b", project_id(b), std::nullopt);
  add_session("elsewhere", std::nullopt, "other");
  add_running_turn("in-group-deleted");  // a deleted session's turn does not block
  add_running_turn("elsewhere");
  const auto transcript = [&](const std::string& id) { return tmp_.path() + "/sessions/" + id + ".jsonl"; };
  std::filesystem::create_directories(tmp_.path() + "/sessions");
  // The session in-primary gets no transcript, yet the delete succeeds, so a missing file is not
  // treated as a failure.
  for (const char* id : {"in-group", "in-b"}) std::ofstream(transcript(id)) << "{}\n";

  // An unknown id gives false, not an error, which also makes a repeated delete harmless.
  EXPECT_FALSE(ok(delete_project_group(db, "nope", files)));
  EXPECT_TRUE(ok(delete_project_group(db, " " + group.id + " ", files)));
  EXPECT_EQ(documents(), 0);
  // Only the primary folder takes its sessions along. The one in b survives although b was also a
  // folder of the group.
  EXPECT_EQ(ok(db.query_all("SELECT id FROM sessions ORDER BY id", [](const Row& r) { return r.text(0); })),
            (std::vector<std::string>{"elsewhere", "in-b"}));
  EXPECT_FALSE(std::filesystem::exists(transcript("in-group")));
  EXPECT_TRUE(std::filesystem::exists(transcript("in-b")));
  std::vector<std::string> ids;
  for (const auto& g : ok(list_project_groups(db))) ids.push_back(g.id);
  // The projects row of b outlives the group, so b is listed again as a legacy group, while a has
  // lost its row and is gone.
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy:" + b}));
  EXPECT_FALSE(ok(delete_project_group(db, group.id, files)));
  EXPECT_EQ(error_of(delete_project_group(db, "legacy:" + b, files)), "legacy project groups are not deletable");
}

TEST_F(Removal, RunningTurnsRefuseTheDeleteAndNothingChanges) {
  add_session("live", std::nullopt, group.id);
  add_session("primary-live", project_id(a), std::nullopt);
  for (const char* running : {"live", "primary-live"}) {
    SCOPED_TRACE(running);
    // Clearing the turns first leaves exactly one session running per round: one tied to the group
    // itself, then one tied only through the primary folder's row.
    auto n = db.execute("DELETE FROM turns");
    ASSERT_TRUE(n.has_value());
    add_running_turn(running);
    EXPECT_EQ(error_of(delete_project_group(db, group.id, files)), "project has running sessions");
    EXPECT_EQ(sessions(), 2);
    EXPECT_EQ(documents(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
  }
}

TEST_F(Removal, PrimaryFolderListedByAnotherGroupKeepsItsRowAndSessions) {
  const std::string c = folder("c");
  auto other = ok(create_project_group(db, "Other", {c, a}));
  add_session("in-primary", project_id(a), std::nullopt);
  add_running_turn("in-primary");  // not going to be deleted, so it does not block
  EXPECT_TRUE(ok(delete_project_group(db, group.id, files)));
  EXPECT_EQ(sessions(), 1);
  // The folders a, b and c all keep their rows. The row of a stays because the other group still
  // lists it, although not as its primary folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 3);
  // The group with the given id is left out of the search, so it cannot count as its own other
  // owner. Paths are compared as plain text, and a trailing slash is enough to miss, so the path
  // has to be passed in its stored form.
  EXPECT_TRUE(other_group_lists_path({other}, group.id, a));
  EXPECT_FALSE(other_group_lists_path({other}, other.id, a));
  EXPECT_FALSE(other_group_lists_path({other}, group.id, a + "/"));
}

TEST_F(Removal, RemovingFolders) {
  const std::string c = folder("c");
  // Removing a folder that the group does not list succeeds and returns the group unchanged, its
  // time included.
  auto same = ok(remove_folder_from_group(db, group.id, c));
  EXPECT_EQ(same.value(), group);
  project_id(c);
  EXPECT_EQ(ok(remove_folder_from_group(db, "legacy:" + c, c)).value().id, "legacy:" + c);
  EXPECT_EQ(error_of(remove_folder_from_group(db, "nope", a)), "project group not found");

  // Unlike an update, which refuses to drop the primary folder, this call passes the role on: b
  // becomes primary and moves from position 1 to 0.
  auto after = ok(remove_folder_from_group(db, " " + group.id, a)).value();
  EXPECT_EQ(after.primaryPath, b);
  EXPECT_EQ(after.roots, (std::vector<ProjectGroupRoot>{{b, "b", 0}}));
  EXPECT_EQ(ok(find_group_for_path(db, a)).value().id, "legacy:" + a);

  // A group cannot be left without folders, so taking the last one deletes it with all three
  // documents and returns an empty result.
  EXPECT_FALSE(ok(remove_folder_from_group(db, group.id, b)).has_value());
  EXPECT_EQ(documents(), 0);
}

TEST_F(Removal, RemoteHostsBindOnlyToRemoteGroups) {
  const RemoteProjectHost h{"h1", "/srv/app", std::nullopt, "Box"};
  EXPECT_EQ(error_of(add_remote_host(db, group.id, h)), "only a remote project can link hosts");
  EXPECT_EQ(error_of(update_remote_host(db, group.id, h)), "only a remote project can link hosts");
  EXPECT_EQ(error_of(remove_remote_host(db, group.id, "h1")), "only a remote project can unlink hosts");
  // The host is checked before the group is looked up: with the same unknown id, the key "a:b" is
  // reported as invalid, and only the valid host gets as far as the missing group.
  EXPECT_EQ(error_of(add_remote_host(db, "nope", {"a:b", "/p", {}, {}})), "invalid remote project host");
  EXPECT_EQ(error_of(add_remote_host(db, "nope", h)), "project group not found");

  auto remote = ok(create_remote_local_group(db, "R", {folder("r")}));
  auto bound = ok(add_remote_host(db, " " + remote.id, h));
  EXPECT_EQ(bound.hosts, (std::vector<RemoteProjectHost>{h}));
  EXPECT_EQ(error_of(add_remote_host(db, remote.id, h)), "host is already linked to this project");
  EXPECT_EQ(error_of(update_remote_host(db, remote.id, {"h2", "/p", {}, {}})), "host is not linked to this project");

  // The entry is replaced as a whole, not merged: the label "Box" and the old path are gone
  // because the new value does not carry them.
  auto updated = ok(update_remote_host(db, remote.id, {"h1", "", "proj-7", std::nullopt}));
  EXPECT_EQ(updated.hosts, (std::vector<RemoteProjectHost>{{"h1", "", "proj-7", std::nullopt}}));
  EXPECT_FALSE(doc(kGroupsNamespace, remote.id)->at("hosts").at(0).contains("label"));

  EXPECT_EQ(error_of(remove_remote_host(db, remote.id, "h2")), "host is not linked to this project");
  auto emptied = ok(remove_remote_host(db, remote.id, "  h1 "));
  EXPECT_TRUE(emptied.hosts.empty());
  EXPECT_EQ(emptied.category, ProjectCategory::remote);
  // Losing the last host does not change the category, so the group is still remote and the same
  // host can be linked again.
  EXPECT_TRUE(add_remote_host(db, remote.id, h).has_value());
}

}  // namespace
}  // namespace host::db::project_groups::test
