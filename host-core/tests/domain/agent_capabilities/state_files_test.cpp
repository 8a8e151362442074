/*
 * Exercises the stored on/off switches, skill groups and directory moves of capabilities against
 * real files in a temporary directory. A loaded state keeps its values in memory along with the
 * place to save them, and each change is written out at once, so the tests compare both sides. A
 * switch is stored only where it departs from what would apply without it, which is why several
 * tests count entries. Where a failing write or rename matters, a faulty filesystem is passed as
 * the last argument.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/agent_capabilities/state_files.hpp"
#include "domain/agent_capabilities/transfer.hpp"
#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"

namespace host::agent_capabilities {
namespace {

using L = CapabilityLevel;

// The test framework creates a new fixture for each test, so no state file carries over. The path
// built by file() has to match the place where the loaders keep each kind.
struct StateFiles : ::testing::Test {
  test::TempDir dir;
  std::string file(std::string_view kind) { return dir.path() + "/agent-capabilities/" + std::string(kind) + ".json"; }
};

TEST_F(StateFiles, GlobalSwitchIsStoredAndClearedAsDepartures) {
  auto state = load_state_file(dir.path(), "skills");
  // No entry means enabled, so a fresh state has everything switched on.
  EXPECT_TRUE(is_enabled(state, "skills", L::global, "review", std::nullopt));
  ASSERT_TRUE(set_enabled_state(state, "skills", L::global, "review", std::nullopt, false));
  // Each key is itself a small JSON text, hence the escaped quotes inside the file.
  EXPECT_EQ(test::read_all(file("skills")),
            "{\n  \"values\": {\n    \"{\\\"kind\\\":\\\"skills\\\",\\\"level\\\":\\\"global\\\",\\\"id\\\":\\\"review\\\"}\": false\n  }\n}");
  // A project may switch the global skill back on for itself only.
  ASSERT_TRUE(set_enabled_state(state, "skills", L::global, "review", "/p/", true));
  // The entry was set for "/p/" and is found for "/p": trailing slashes don't matter in a project
  // path.
  EXPECT_TRUE(is_enabled(state, "skills", L::global, "review", "/p"));
  EXPECT_FALSE(is_enabled(state, "skills", L::global, "review", "/q"));
  // Off for the project is now the same as the global setting, so the project entry is dropped and
  // only the global one remains.
  ASSERT_TRUE(set_enabled_state(state, "skills", L::global, "review", "/p", false));
  EXPECT_EQ(state.file.values.size(), 1u);
  ASSERT_TRUE(set_enabled_state(state, "skills", L::global, "review", std::nullopt, true));
  // Switching back on removes the last entry, but the file stays, with an empty map.
  EXPECT_EQ(test::read_all(file("skills")), "{\n  \"values\": {}\n}");
  EXPECT_EQ(load_state_file(dir.path(), "skills").file.values.size(), 0u);
}

TEST_F(StateFiles, UnreadableFileIsKeptAsideNotErased) {
  std::filesystem::create_directories(dir.path() + "/agent-capabilities");
  // This is valid JSON, but a switch must be true or false, so the string makes the file
  // unreadable as a state.
  test::write_all(file("skills"), "{\"values\":{\"k\":\"x\"}}");
  auto state = load_capability_state(dir.path());
  EXPECT_TRUE(state.skills.file.values.empty());
  // The original bytes are moved to a ".corrupt" name, so a later save can't overwrite them.
  EXPECT_EQ(test::read_all(file("skills") + ".corrupt"), "{\"values\":{\"k\":\"x\"}}");
  EXPECT_FALSE(std::filesystem::exists(file("skills")));
  EXPECT_TRUE(state.mcp.file.values.empty());
}

TEST_F(StateFiles, FailedSaveLeavesThePreviousFileAndKeepsTheChangeInMemory) {
  auto state = load_state_file(dir.path(), "mcp");
  ASSERT_TRUE(set_enabled_state(state, "mcp", L::global, "a", std::nullopt, false));
  const std::string before = test::read_all(file("mcp"));
  fs::FaultyFilesystem faulty;
  // The new text goes to a temporary file that is renamed over the old one. Failing the rename
  // tests the last step, where the old file must still be whole.
  faulty.fail(fs::Op::Rename);
  EXPECT_FALSE(set_enabled_state(state, "mcp", L::global, "b", std::nullopt, false, faulty));
  EXPECT_EQ(test::read_all(file("mcp")), before);
  // The call reported failure, yet the switch reads as off: memory is changed first and isn't
  // rolled back.
  EXPECT_FALSE(is_enabled(state, "mcp", L::global, "b", std::nullopt));
  // Only the old state file remains, so the temporary one was removed after the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/agent-capabilities"), {}), 1);
}

TEST_F(StateFiles, PruneKeepsPresentIdsOtherProjectsAndKinds) {
  auto state = load_state_file(dir.path(), "skills");
  // A reference into the state, so these entries are added without saving and the later counts see
  // what pruning removes.
  auto& v = state.file.values;
  v[make_state_key("skills", L::global, "review", std::nullopt)] = false;
  v[make_state_key("skills", L::global, "gone", std::nullopt)] = false;
  v[make_state_key("skills", L::global, "gone", "/p")] = true;
  v[make_state_key("skills", L::project, "gone", "c:/vode/app/")] = false;
  v[make_state_key("skills", L::project, "gone", "D:/other")] = false;
  v[make_state_key("mcp", L::global, "gone", std::nullopt)] = false;
  v["plain text"] = false;
  ASSERT_TRUE(prune_state_entries(state, "skills", L::global, std::nullopt, {"review"}));
  // Three of the seven entries go: "gone" at the global level, its override for "/p", and the key
  // that can't be parsed. Project-level entries and the other kind stay.
  EXPECT_EQ(v.size(), 4u);
  // Project paths match across slash style, letter case and a trailing slash, so this removes the
  // "c:/vode/app/" entry and leaves "D:/other".
  ASSERT_TRUE(prune_state_entries(state, "skills", L::project, "C:\\Vode\\App", {}));
  EXPECT_EQ(v.size(), 3u);
  EXPECT_TRUE(v.contains(make_state_key("skills", L::project, "gone", "D:/other")));
  EXPECT_EQ(list_disabled_builtins(state, "mcp", L::global), std::vector<std::string>{"gone"});
}

TEST_F(StateFiles, MoveCarriesAnOffSwitchOnly) {
  auto state = load_state_file(dir.path(), "skills");
  ASSERT_TRUE(set_enabled_state(state, "skills", L::project, "a", "/p", false));
  // The final false says the moved item is off, so the entry is recreated under the new level. At
  // the global level the project path passed with it isn't put in the key.
  ASSERT_TRUE(move_state_entry(state, "skills", L::project, "a", "/p", L::global, "/p", "a", false));
  EXPECT_EQ(state.file.values.size(), 1u);
  EXPECT_TRUE(state.file.values.contains(make_state_key("skills", L::global, "a", std::nullopt)));
  // With true, the old entry is removed and none is written for the new id, since enabled is the
  // default.
  ASSERT_TRUE(move_state_entry(state, "skills", L::global, "a", std::nullopt, L::project, "/q", "b", true));
  EXPECT_TRUE(state.file.values.empty());
}

TEST_F(StateFiles, GroupsAreTrimmedAndUnchangedGroupsWriteNothing) {
  auto groups = load_group_state_file(dir.path());
  ASSERT_TRUE(set_skill_group(groups, L::global, "a", std::nullopt, "  Tools  "));
  EXPECT_EQ(find_skill_group(groups, L::global, "a", std::nullopt), "Tools");
  fs::FaultyFilesystem faulty;
  // Creating a new file is set to fail, so a save would report an error. The success below proves
  // that an unchanged group isn't written.
  faulty.fail(fs::Op::CreateNew);
  EXPECT_TRUE(set_skill_group(groups, L::global, "a", std::nullopt, "Tools", faulty));
  // A blank name removes the group instead of storing an empty one.
  ASSERT_TRUE(set_skill_group(groups, L::global, "a", std::nullopt, " "));
  EXPECT_FALSE(find_skill_group(groups, L::global, "a", std::nullopt));
}

TEST_F(StateFiles, MoveRefusesAnExistingDestinationAndCopiesWithoutLinks) {
  const std::string src = dir / "src";
  std::filesystem::create_directories(src + "/sub");
  test::write_all(src + "/skill.MD", "top");
  test::write_all(src + "/sub/SKILL.md", "inner");
  std::filesystem::create_symlink("/etc/passwd", src + "/link");
  // With true as the last argument the copy leaves out the top-level skill.MD, matched in any
  // letter case, but keeps the same name in subfolders.
  ASSERT_TRUE(copy_dir_recursive(src, dir / "copy", true));
  EXPECT_FALSE(std::filesystem::exists(dir / "copy/skill.MD"));
  EXPECT_EQ(test::read_all(dir / "copy/sub/SKILL.md"), "inner");
  // symlink_status looks at the link itself, so this would also notice a link whose target is
  // missing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "copy/link")));
  auto refused = move_capability_path(src, dir / "copy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CAPABILITY_INVALID: destination already exists: " + (dir / "copy"));
  // A rename that fails (as across filesystems) falls back to copy and delete.
  fs::FaultyFilesystem faulty;
  // Only the first rename fails, with the error the system gives for a move across filesystems.
  faulty.fail(fs::Op::Rename, 1, EXDEV);
  // The parent folder "moved" doesn't exist beforehand. Unlike the copy above, the fallback
  // carries the top-level skill.MD along.
  ASSERT_TRUE(move_capability_path(src, dir / "moved/tree", faulty));
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_EQ(test::read_all(dir / "moved/tree/skill.MD"), "top");
}

}  // namespace
}  // namespace host::agent_capabilities
