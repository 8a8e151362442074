// Instruction files, project and group instructions, and project and group memory.
#include <filesystem>

#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"
#include "fixture.hpp"

namespace host::config_sync::apply::test {
namespace groups = db::project_groups;

namespace {

class Instructions : public ApplyTest {
 protected:
  std::string global_file() { return home / ".kiv/agent/AGENTS.md"; }
  // Read from the database on each call, so a list taken before an apply does not show what that
  // apply did.
  std::vector<records::ProjectGroupRecord> stored_groups() { return groups::list_stored_groups(host->db).value(); }
};

TEST_F(Instructions, GlobalAndProjectFiles) {
  ASSERT_TRUE(apply(entity("instructions", "instructions:global", {{"scope", "global"}, {"content", "Be brief.\n\n"}})));
  // The text lands byte for byte: both trailing newlines are still there.
  EXPECT_EQ(host::test::read_all(global_file()), "Be brief.\n\n");
  // A live entity without content is refused and not read as a deletion; only one marked deleted
  // removes the file.
  EXPECT_EQ(failure(entity("instructions", "instructions:global", {{"scope", "global"}})),
            "CONFIG_SYNC_INVALID: global instructions are missing");
  ASSERT_TRUE(apply(deleted(entity("instructions", "instructions:global", {{"scope", "global"}}))));
  EXPECT_FALSE(std::filesystem::exists(global_file()));
  // Deleting a file that is already gone succeeds, so the same deletion can be applied again.
  ASSERT_TRUE(apply(deleted(entity("instructions", "instructions:global", {{"scope", "global"}}))));

  const std::string project = folder("proj");
  // The payload names a project only by its logical id. This mapping ties that id to a folder
  // here, and without it the apply has nowhere to write.
  config.projectMappings = {{"project:1", project}};
  json p = {{"scope", "project"}, {"projectLogicalId", "project:1"}, {"content", "Use tabs."}};
  ASSERT_TRUE(apply(entity("instructions", "instructions:project:project:1", p)));
  EXPECT_EQ(host::test::read_all(project + "/AGENTS.md"), "Use tabs.");

  // Each payload lacks or misnames one thing. The last one has no scope at all and is taken for
  // group instructions, which is why its error asks for a group, while the unknown scope "team" is
  // refused by name.
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {{{"scope", "project"}, {"projectLogicalId", "project:1"}}, "CONFIG_SYNC_INVALID: project instructions are missing"},
      {{{"scope", "project"}, {"content", "x"}}, "CONFIG_SYNC_MAPPING_REQUIRED: project instructions need a local folder"},
      {{{"scope", "project"}, {"projectLogicalId", "project:2"}, {"content", "x"}},
       "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped"},
      {{{"scope", "team"}, {"content", "x"}}, "CONFIG_SYNC_INVALID: unsupported instruction scope"},
      {{{"content", "x"}}, "CONFIG_SYNC_MAPPING_REQUIRED: project instructions need a group"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(entity("instructions", "i", c.payload)), c.error) << c.payload;
  // The refusals left the file written before them alone.
  EXPECT_EQ(host::test::read_all(project + "/AGENTS.md"), "Use tabs.");

  // A linked instruction file is neither replaced nor removed; its target stays as it was.
  const std::string target = home / "target.md";
  host::test::write_all(target, "mine");
  // The link needs a free path, as create_symlink fails on an existing file.
  std::filesystem::remove(project + "/AGENTS.md");
  std::filesystem::create_symlink(target, project + "/AGENTS.md");
  EXPECT_EQ(failure(entity("instructions", "i", p)), "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  EXPECT_EQ(failure(deleted(entity("instructions", "i", p))), "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  EXPECT_EQ(host::test::read_all(target), "mine");
  // is_symlink looks at the link itself. Reading the text alone would not notice a link replaced
  // by a plain file of the same content.
  EXPECT_TRUE(std::filesystem::is_symlink(project + "/AGENTS.md"));
}

// No group exists at the start. The mapping supplies the two roots and the payload the name, and
// the instructions are then read back under the id the store gave the new group.
TEST_F(Instructions, GroupInstructionsCreateTheGroupTheyNeed) {
  const std::string a = folder("a"), b = folder("b");
  config.projectGroupMappings = {{"group:1", {a, b}}};
  json p = {{"projectGroupLogicalId", "group:1"}, {"projectGroupName", "Shop"}, {"content", "Ship it."}};
  ASSERT_TRUE(apply(entity("instructions", "project-group:remote-id", p)));
  auto made = stored_groups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "Shop");
  ASSERT_EQ(made[0].roots.size(), 2u);
  EXPECT_EQ(groups::get_project_group_instructions(host->db, made[0].id).value(), "Ship it.");

  // For a group, missing content clears the text, where global and project instructions refuse
  // such a payload.
  p.erase("content");
  ASSERT_TRUE(apply(entity("instructions", "project-group:remote-id", p)));
  EXPECT_EQ(groups::get_project_group_instructions(host->db, made[0].id).value(), "");
  // The second apply found the group made by the first; making one each time would leave two.
  EXPECT_EQ(stored_groups().size(), 1u);
}

TEST_F(Instructions, AGroupMadeForInstructionsThatFailGoesAgain) {
  const std::string a = folder("a");
  config.projectGroupMappings = {{"group:1", {a}}};
  // Over the store's limit: the group created for them is not kept.
  json p = {{"projectGroupLogicalId", "group:1"}, {"content", std::string(groups::kInstructionsMaxBytes + 1, 'x')}};
  // The text is one byte over the limit. The wording of the error is left open here, only that the
  // apply did not succeed.
  EXPECT_NE(failure(entity("instructions", "project-group:g", p)), "(applied)");
  EXPECT_TRUE(stored_groups().empty());
  // Looks below the group list: the project rows must be gone as well, or a failed apply would
  // leave a project behind that nobody added.
  EXPECT_EQ(number("SELECT count(*) FROM projects"), 0);
}

TEST_F(Instructions, ProjectAndGroupMemory) {
  const std::string a = folder("a"), b = folder("b");
  config.projectMappings = {{"project:1", a}};
  config.projectGroupMappings = {{"group:1", {a, b}}};
  // Asks the store anew on each call, so every check sees the latest apply.
  auto project_memory = [&](const std::string& path) { return db::repositories::get_project_memory(host->db, path).value(); };

  // Entries win over content.
  json entries = json::array({{{"id", "e1"}, {"title", "T"}, {"content", "Remember this"}}});
  ASSERT_TRUE(apply(entity("memory", "memory:project:1",
                           {{"projectLogicalId", "project:1"}, {"memory", {{"entries", entries}, {"content", "ignored"}}}})));
  // Guards the dereference on the next line.
  ASSERT_TRUE(project_memory(a).entries);
  EXPECT_EQ(project_memory(a).entries->size(), 1u);
  ASSERT_TRUE(apply(entity("memory", "memory:project:1", {{"projectLogicalId", "project:1"}, {"memory", {{"content", "plain"}}}})));
  // For a single project plain text stays content, unlike group memory further down, where it
  // becomes an entry.
  EXPECT_EQ(project_memory(a).content, "plain");
  // A group id with a root position is still one project's memory: the second root's.
  ASSERT_TRUE(apply(entity("memory", "memory:x",
                           {{"projectGroupLogicalId", "group:1"}, {"projectRootPosition", 1}, {"memory", {{"content", "second"}}}})));
  // Positions count from zero: in {a, b} position 1 is b.
  EXPECT_EQ(project_memory(b).content, "second");
  ASSERT_TRUE(apply(deleted(entity("memory", "memory:project:1", {{"projectLogicalId", "project:1"}}))));
  EXPECT_EQ(project_memory(a).content, "");
  // A payload without any logical id resolves to no folder and no error, and it is the memory
  // apply that turns this into a refusal.
  EXPECT_EQ(failure(entity("memory", "memory:y", {{"memory", {{"content", "x"}}}})),
            "CONFIG_SYNC_MAPPING_REQUIRED: project memory needs a local folder");

  // Group memory: a plain text becomes one imported entry of a group created for it.
  json group = {{"projectGroupLogicalId", "group:1"}, {"projectGroupName", "Shop"}};
  group["memory"] = {{"content", "Team notes"}};
  ASSERT_TRUE(apply(entity("memory", "memory:group:1", group)));
  // One group, made just now: the earlier entity with a root position named the same group id but
  // wrote to a project only.
  ASSERT_EQ(stored_groups().size(), 1u);
  const std::string id = stored_groups()[0].id;
  auto memory = groups::get_project_group_memory(host->db, id).value();
  ASSERT_TRUE(memory.entries);
  ASSERT_EQ(memory.entries->size(), 1u);
  EXPECT_EQ(memory.entries->front().id, "imported-content");
  EXPECT_EQ(memory.entries->front().title, "Imported memory");
  EXPECT_EQ(memory.entries->front().content, "Team notes");
  // The payload still carries the text, but the deleted mark decides and nothing of it is written.
  ASSERT_TRUE(apply(deleted(entity("memory", "memory:group:1", group))));
  auto cleared = groups::get_project_group_memory(host->db, id).value();
  // No list and an empty list both count as cleared.
  EXPECT_TRUE(!cleared.entries || cleared.entries->empty());
}

// Here the notes sit in the memory of the folder itself and no group is stored, so the deletion
// has to reach them through the mapped folder.
TEST_F(Instructions, ADeletedGroupMemoryOfALegacyGroupDeletesItsFoldersMemory) {
  const std::string a = folder("a");
  config.projectGroupMappings = {{"group:1", {a}}};
  // No group lists the folder at all: nothing to delete.
  ASSERT_TRUE(apply(deleted(entity("memory", "memory:group:1", {{"projectGroupLogicalId", "group:1"}}))));
  // The deletion must not add a project row for the folder just to clear it.
  EXPECT_EQ(number("SELECT count(*) FROM projects"), 0);
  ASSERT_TRUE(db::repositories::set_project_memory(host->db, a, "legacy notes"));
  ASSERT_TRUE(apply(deleted(entity("memory", "memory:group:1", {{"projectGroupLogicalId", "group:1"}}))));
  EXPECT_EQ(db::repositories::get_project_memory(host->db, a).value().content, "");
  // Nor is a group created on the way, as it would be for memory that is written.
  EXPECT_TRUE(stored_groups().empty());
}

}  // namespace
}  // namespace host::config_sync::apply::test
