/*
 * Creates, updates and renames project groups in a fresh database, then checks the returned record
 * together with the rows left behind. A group takes one of two forms: a stored document in the kv
 * table, or a legacy group that stands for a single projects row and has the id "legacy:" plus the
 * folder path. The tests follow groups through both forms, including the update that turns a
 * legacy group into a stored one. Refused calls are checked by their exact message, and by row
 * counts where a partial write could remain.
 */
#include <regex>

#include "fixture.hpp"

namespace host::db::project_groups::test {
namespace {

using nlohmann::json;

TEST_F(Store, CreateStoresATrimmedGroupOfDistinctFolders) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  // The second path is a with a trailing slash, which counts as the same folder, so four inputs
  // give three roots at positions 0, 1 and 2.
  auto g = ok(create_project_group(db, "  Team  ", {a, a + "/", b, c}));
  // This is the shape of a random (version 4) UUID: the third block starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(g.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << g.id;
  EXPECT_EQ(g.name, "Team");
  EXPECT_EQ(g.primaryPath, a);
  EXPECT_EQ(g.roots, (std::vector<ProjectGroupRoot>{{a, "a", 0}, {b, "b", 1}, {c, "c", 2}}));
  EXPECT_FALSE(g.pinned);
  EXPECT_FALSE(g.legacy);
  EXPECT_EQ(g.category, ProjectCategory::local);
  EXPECT_TRUE(g.hosts.empty());
  EXPECT_EQ(g.createdAt, g.updatedAt);
  EXPECT_EQ(g.createdAt, g.lastOpenedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 3);
  // The stored text must parse back to exactly the record that was returned, so no member may be
  // lost or altered on the way to the database.
  EXPECT_EQ(ok(parse_stored_group(doc(kGroupsNamespace, g.id)->dump())), g);

  // Folder b already belongs to g, which shows that one folder may be listed by several groups.
  auto remote = ok(create_remote_local_group(db, "R", {b}));
  EXPECT_EQ(remote.category, ProjectCategory::remote);
  EXPECT_EQ(ok(get_project_group_for_host_task(db, remote.id)).value().category, ProjectCategory::remote);
}

TEST_F(Store, CreateRefusalsWriteNothing) {
  const std::string a = folder("a");
  const std::string name80(80, 'n');
  // Each character here takes two bytes, so the name is 160 bytes long but 80 characters. It is
  // accepted below because the limit counts characters, not bytes.
  std::string multibyte80;
  for (int i = 0; i < 80; ++i) multibyte80 += "\xC3\xA9";
  struct Row {
    std::string name;
    std::vector<std::string> folders;
    std::string error;
  };
  // Two rows put the valid folder a before a bad one. Together with the zero counts below, they
  // show that every folder is checked before the first row is written. The path "missing/" is
  // reported without its trailing slash.
  const Row rows[] = {
      {name80 + "n", {a}, "project group name exceeds 80 characters"},
      {" \t ", {a}, "project group name must not be blank"},
      {"x", {a, tmp_ / "missing/"}, "project group root is not a directory: " + tmp_ / "missing"},
      {"x", {a, "  "}, "project group root path must not be blank"},
      {"x", {}, "project group requires at least one folder"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(create_project_group(db, row.name, row.folders)), row.error);
  // These counts must come before the two successful creates, which do write rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE ns = 'projectGroups'"), 0);
  EXPECT_EQ(ok(create_project_group(db, name80, {a})).name, name80);
  EXPECT_EQ(ok(create_project_group(db, multibyte80, {a})).name, multibyte80);
}

TEST_F(Store, UpdateOrdersThePrimaryFirstAndChecksIt) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  auto g = ok(create_project_group(db, "G", {a, b}));
  // The folders arrive as b, a, but the chosen primary a is moved to position 0 and b is
  // renumbered to 1. The padded id and name are trimmed.
  auto moved = ok(update_project_group(db, " " + g.id + " ", " H ", {b, a}, a));
  EXPECT_EQ(moved.roots, (std::vector<ProjectGroupRoot>{{a, "a", 0}, {b, "b", 1}}));
  EXPECT_EQ(moved.name, "H");
  EXPECT_EQ(moved.id, g.id);
  EXPECT_EQ(moved.createdAt, g.createdAt);
  // This leaves c as the primary folder, and the refusals below depend on that.
  moved = ok(update_project_group(db, g.id, "H", {c, a}, c + "/"));
  EXPECT_EQ(moved.primaryPath, c);

  struct Row {
    std::string name;
    std::vector<std::string> folders;
    std::optional<std::string> primary;
    std::string error;
  };
  // With no primary given, the current one (c) has to stay in the list, so {a} and {} fail alike.
  // With a primary given, the check is instead that the new list contains it, hence the different
  // message for {} with a.
  const Row rows[] = {
      {std::string(81, 'n'), {c}, {}, "project group name is invalid"},
      {" ", {c}, {}, "project group name is invalid"},
      {"H", {a}, {}, "the primary folder cannot be removed"},
      {"H", {}, {}, "the primary folder cannot be removed"},
      {"H", {}, a, "the primary folder must be one of the group folders: " + a},
      {"H", {c}, " ", "project group primary path must not be blank"},
      {"H", {c, tmp_ / "gone"}, {}, "project group root is not a directory: " + tmp_ / "gone"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(update_project_group(db, g.id, row.name, row.folders, row.primary)), row.error);
  }
  EXPECT_EQ(error_of(update_project_group(db, "nope", "H", {c}, {})), "project group not found");
  EXPECT_EQ(error_of(rename_project_group(db, "nope", "H")), "project group not found");
  // Update and rename share one message for a blank or overlong name, while create has a separate
  // message for each case.
  EXPECT_EQ(error_of(rename_project_group(db, g.id, "")), "project group name is invalid");
}

TEST_F(Store, RemovedFoldersWithoutSessionsStayHiddenUntilTakenBack) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  auto g = ok(create_project_group(db, "G", {a, b, c}));
  // Creating the group already made a row for c, so project_id returns that row's id and adds
  // none. The count of 3 at the end relies on this.
  add_session("s1", project_id(c), std::nullopt, /*deleted=*/true);  // deleted rows still count

  auto smaller = ok(update_project_group(db, g.id, "G", {a}, {}));
  // Both b and c were dropped, but only b, which has no sessions, is recorded as detached and so
  // kept out of the list.
  EXPECT_EQ(smaller.detachedPaths, (std::vector<std::string>{b}));
  std::vector<std::string> ids;
  for (const auto& x : ok(list_project_groups(db))) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy:" + c, g.id}));  // c has sessions: listed again

  auto back = ok(update_project_group(db, g.id, "G", {a, b}, {}));
  EXPECT_TRUE(back.detachedPaths.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 3);  // an update deletes no project row
}

TEST_F(Store, LegacyGroupKeepingItsFolderIsRenamedInPlace) {
  const std::string a = folder("a");
  // A projects row with no stored group around it is enough for the folder to be listed as a
  // legacy group.
  project_id(a);
  auto legacy = ok(list_project_groups(db)).at(0);
  auto renamed = ok(update_project_group(db, legacy.id, " New ", {a}, {}));
  EXPECT_TRUE(renamed.legacy);
  EXPECT_EQ(renamed.name, "New");
  // The new name goes to the projects row, and the group's time does not move, unlike the rename
  // of a stored group.
  EXPECT_EQ(renamed.updatedAt, legacy.updatedAt);
  EXPECT_EQ(ok(repositories::list_projects(db)).at(0).name, "New");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE ns = 'projectGroups'"), 0);

  auto again = ok(rename_project_group(db, legacy.id, "Third"));
  EXPECT_EQ(again.name, "Third");
  EXPECT_EQ(ok(repositories::list_projects(db)).at(0).name, "Third");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE ns = 'projectGroups'"), 0);
}

TEST_F(Store, LegacyGroupGivenMoreFoldersIsPromotedWithItsFoldersMemory) {
  const std::string a = folder("a"), b = folder("b");
  project_id(a);
  // Folder a gets plain text and b gets entries, so the promotion has to merge both kinds of
  // memory.
  ASSERT_TRUE(repositories::set_project_memory(db, a, "remember a").has_value());
  ASSERT_TRUE(repositories::set_project_memory_entries(
                  db, b, json::array({{{"id", "e1"}, {"title", "T1"}, {"content", "one"}},
                                      {{"id", "e2"}, {"title", ""}, {"content", "two"}}}))
                  .has_value());
  auto legacy = ok(find_group_for_path(db, a)).value();
  ASSERT_TRUE(legacy.legacy);

  // A legacy group stands for one folder only, so adding b forces a stored document with a new id.
  // The times and the pinned flag carry over.
  auto promoted = ok(update_project_group(db, legacy.id, "Both", {a, b}, {}));
  EXPECT_FALSE(promoted.legacy);
  EXPECT_NE(promoted.id, legacy.id);
  EXPECT_EQ(promoted.createdAt, legacy.createdAt);
  EXPECT_EQ(promoted.lastOpenedAt, legacy.lastOpenedAt);
  EXPECT_EQ(promoted.pinned, legacy.pinned);
  auto memory = ok(get_project_group_memory(db, promoted.id));
  ASSERT_TRUE(memory.entries.has_value());
  // Entry ids are prefixed with the root's position, so equal ids from two folders cannot clash.
  // Plain text becomes one entry titled with the folder name: a at position 0 gives
  // "root-0-legacy".
  EXPECT_EQ(*memory.entries, (std::vector<repositories::MemoryEntry>{
                                 {"root-0-legacy", "a", "remember a"}, {"root-1-e1", "T1", "one"}, {"root-1-e2", "", "two"}}));
  // A titled entry is written under a "## " heading and an untitled one as bare text, with a blank
  // line between the parts.
  EXPECT_EQ(memory.content, "## a\n\nremember a\n\n## T1\n\none\n\ntwo");
  EXPECT_EQ(ok(repositories::get_project_memory(db, a)).content, "remember a");  // left as it was
  std::vector<std::string> ids;
  for (const auto& x : ok(list_project_groups(db))) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{promoted.id}));
}

TEST_F(Store, LegacyGroupMovedToAnotherSingleFolderIsPromotedNotRenamedOver) {
  const std::string a = folder("a"), b = folder("b");
  project_id(a);
  project_id(b);
  auto legacy = ok(find_group_for_path(db, a)).value();
  // The folder count stays at one, but the folder differs, so this must not be handled as a rename
  // in place: b's own row would then take the name "Moved".
  auto moved = ok(update_project_group(db, legacy.id, "Moved", {b}, b));
  EXPECT_FALSE(moved.legacy);
  EXPECT_EQ(moved.roots, (std::vector<ProjectGroupRoot>{{b, "b", 0}}));
  EXPECT_EQ(moved.detachedPaths, (std::vector<std::string>{a}));
  for (const auto& p : ok(repositories::list_projects(db))) EXPECT_EQ(p.name, p.path == a ? "a" : "b");
  EXPECT_TRUE(doc(kGroupsNamespace, moved.id).has_value());
}

TEST_F(Store, RenameOfAStoredGroupChangesOnlyNameAndTime) {
  const std::string a = folder("a");
  auto g = ok(create_project_group(db, "G", {a}));
  auto r = ok(rename_project_group(db, "\t" + g.id + " ", "  Renamed "));
  // Comparing against a copy of g with two members replaced makes the test fail if the rename
  // touches anything else.
  auto expected = g;
  expected.name = "Renamed";
  expected.updatedAt = r.updatedAt;
  EXPECT_EQ(r, expected);
  // Both calls can fall within the same clock tick, so equal times are allowed.
  EXPECT_GE(r.updatedAt, g.updatedAt);
  EXPECT_EQ(ok(get_project_group_for_host_task(db, g.id)).value(), r);
}

}  // namespace
}  // namespace host::db::project_groups::test
