/*
 * Runs the collecting and importing of a skill's resource files against real temporary folders,
 * with refusals compared by their full message text. The fixture lays out one directory-shaped
 * skill named `tool`, and its two helpers fix the skill name, level and project so that a test
 * varies only the files. Collecting reads what is on disk; importing takes the contents the caller
 * believes are there and the contents it wants, and changes the folder only if the two can be
 * reconciled. The path and root checks are also called directly, and one test swaps a folder in
 * the middle of an import.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/agent_capabilities/levels.hpp"
#include "domain/agent_capabilities/project_path.hpp"
#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_skills/package.hpp"

namespace host::user_skills {
namespace {

namespace sfs = std::filesystem;
using Files = std::vector<SkillPackageFile>;

// Members initialise in declaration order, and each later one reads an earlier one: `state` needs
// `data`, `skills` needs `state` and `project`, and `root` needs `skills`. Reordering them would
// read unconstructed members.
struct Packages : ::testing::Test {
  test::TempDir data, project_dir;
  State state = agent_capabilities::load_capability_state(data.path());
  ProjectPath project = project_dir.path();
  std::string skills = *agent_capabilities::resolve_capability_dir(CapabilityLevel::project, project, "skills");
  std::string root = skills + "/tool";

  void SetUp() override {
    sfs::create_directories(root);
    test::write_all(root + "/SKILL.md", "---\nname: tool\ndescription: d\n---\nUse it.\n");
  }
  Result<Files> collect() { return collect_skill_package(state, "tool", CapabilityLevel::project, project); }
  // `expected` is what the caller thinks is on disk and `wanted` is what should be there
  // afterwards; a path only in `expected` is a deletion, a path only in `wanted` a new file.
  Status import(const Files& expected, const Files& wanted) {
    return import_skill_package(state, "tool", CapabilityLevel::project, project, expected, wanted);
  }
};

// Success gives an empty string, so comparing with "" asserts success and comparing with a text
// asserts that exact refusal.
std::string message(const auto& result) { return result ? "" : result.error().message; }

TEST_F(Packages, CollectsResourcesSortedWithoutAnySkillDocument) {
  sfs::create_directories(root + "/docs/deep");
  test::write_all(root + "/z.sh", "echo");
  test::write_all(root + "/docs/a.txt", "A");
  // The document name is matched without regard to case and at any depth, so neither this file nor
  // the root `SKILL.md` counts among the two resources expected below.
  test::write_all(root + "/docs/deep/skill.MD", "not a resource");
  auto files = collect();
  ASSERT_TRUE(files) << message(files);
  ASSERT_EQ(files->size(), 2u);
  // `z.sh` was written first but comes second: the order is by relative path, not by creation.
  EXPECT_EQ((*files)[0].path, "docs/a.txt");
  EXPECT_EQ((*files)[0].bytes, "A");
  EXPECT_EQ((*files)[1].path, "z.sh");
  // A document-shaped skill and an unknown one have no package.
  test::write_all(skills + "/flat.md", "---\nname: flat\n---\nBody\n");
  auto flat = collect_skill_package(state, "flat", CapabilityLevel::project, project);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->empty());
  auto none = collect_skill_package(state, "nobody", CapabilityLevel::project, project);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Packages, WalkRefusesLinksAndKeepsItsLimits) {
  test::write_all(root + "/a.txt", "A");
  // The link points to a file inside the same package and is refused all the same.
  sfs::create_symlink(root + "/a.txt", root + "/b.txt");
  EXPECT_EQ(message(collect()), "SKILL_INVALID: skill packages cannot contain symbolic links");
  sfs::remove(root + "/b.txt");

  test::write_all(root + "/big", std::string(kMaxResourceBytes, 'x'));
  EXPECT_TRUE(collect());
  // The per-file limit is inclusive: exactly `kMaxResourceBytes` passed above, one byte more is
  // refused.
  test::write_all(root + "/big", std::string(kMaxResourceBytes + 1, 'x'));
  EXPECT_EQ(message(collect()), "SKILL_LIMIT_EXCEEDED: skill package resource is too large");
  sfs::remove(root + "/big");

  // Files f1 to f255 plus `a.txt` make 256, the largest count accepted; `SKILL.md` is not counted.
  // They are empty so that no size limit can trip first.
  for (int i = 1; i < 256; ++i) test::write_all(root + "/f" + std::to_string(i), "");
  auto full = collect();
  ASSERT_TRUE(full) << message(full);
  EXPECT_EQ(full->size(), 256u);
  test::write_all(root + "/one-more", "");
  EXPECT_EQ(message(collect()), "SKILL_LIMIT_EXCEEDED: skill package contains too many files");
}

TEST_F(Packages, TotalSizeIsCappedAtSixteenMebibytes) {
  // Eight resources at the per-file cap make exactly the total cap.
  Files full;
  for (int i = 0; i < 8; ++i) {
    full.push_back({"r" + std::to_string(i), std::string(kMaxResourceBytes, 'x')});
    test::write_all(root + "/" + full.back().path, full.back().bytes);
  }
  EXPECT_TRUE(collect());
  // The disk already holds `full`, so this import has nothing to change and shows only that a
  // total exactly at the cap is accepted.
  EXPECT_TRUE(import(full, full));
  test::write_all(root + "/one-byte-more", "x");
  EXPECT_EQ(message(collect()), "SKILL_LIMIT_EXCEEDED: skill package is too large");
  Files over = full;
  over.push_back({"one-byte-more", "x"});
  // The extra byte is put first in `expected` and then in `wanted`, because the cap applies to
  // each list.
  EXPECT_EQ(message(import(over, full)), "SKILL_LIMIT_EXCEEDED: skill package resource or total is too large");
  EXPECT_EQ(message(import(full, over)), "SKILL_LIMIT_EXCEEDED: skill package resource or total is too large");
}

TEST_F(Packages, RootMustBeARealFolder) {
  const std::string real = project_dir.path() + "/elsewhere";
  sfs::create_directories(real);
  test::write_all(real + "/SKILL.md", "---\nname: linked\n---\nBody\n");
  // The target is a real folder with a valid `SKILL.md` inside the same project, so the link
  // itself is the only reason left for the refusal.
  sfs::create_directory_symlink(real, skills + "/linked");
  auto root_check = check_package_root(skills + "/linked/SKILL.md", CapabilityLevel::project, project);
  EXPECT_EQ(message(root_check), "SKILL_INVALID: skill package root must be a real directory");
  // SKILL.md straight in the skills folder is no package.
  auto flat = check_package_root(skills + "/SKILL.md", CapabilityLevel::project, project);
  ASSERT_TRUE(flat);
  // A value of false means "not a package" and differs from an error, which is why the result is
  // tested before it is dereferenced.
  EXPECT_FALSE(*flat);
}

TEST_F(Packages, PathCheckAllowsMissingPartsAndRefusesLinksAndEscapes) {
  EXPECT_TRUE(check_package_path(root, root + "/new/deeper/file.txt"));
  sfs::create_directory_symlink(project_dir.path(), root + "/out");
  EXPECT_EQ(message(check_package_path(root, root + "/out/file.txt")),
            "SKILL_INVALID: skill package path cannot traverse a symbolic link");
  EXPECT_EQ(message(check_package_path(root, skills + "/other/file.txt")), "SKILL_INVALID: package path escapes its root");
  // This path would resolve to `x` in the skills folder, outside the root, but the `..` segment is
  // reported as traversal before any escape is.
  EXPECT_EQ(message(check_package_path(root, root + "/a/../../x")), "SKILL_INVALID: package path contains traversal");
}

TEST_F(Packages, ImportPathsAreChecked) {
  const struct {
    std::string path, error;
  } cases[] = {
      {"", "SKILL_INVALID: package path is unsafe"},
      {"/a", "SKILL_INVALID: package path is unsafe"},
      {"a\\b", "SKILL_INVALID: package path is unsafe"},
      {"a//b", "SKILL_INVALID: package path contains traversal"},
      {"./a", "SKILL_INVALID: package path contains traversal"},
      {"a/..", "SKILL_INVALID: package path contains traversal"},
      {"a/", "SKILL_INVALID: package path contains traversal"},
      {"docs/skill.MD", "SKILL_INVALID: package path targets the skill document"},
      {"a/b.txt", ""},
  };
  // The cases share one folder, and only the last, with an empty `error`, writes anything; the
  // read below relies on that.
  for (const auto& c : cases) EXPECT_EQ(message(import({}, {{c.path, "x"}})), c.error) << c.path;
  EXPECT_EQ(test::read_all(root + "/a/b.txt"), "x");
}

TEST_F(Packages, ImportWritesDeletesAndLeavesTheRestAlone) {
  test::write_all(root + "/old.txt", "old");
  test::write_all(root + "/keep.txt", "keep");
  test::write_all(root + "/same.txt", "same");
  // `same.txt` is expected as "stale" while the disk holds "same". That is no conflict, because
  // the disk already matches what is wanted.
  const Files expected = {{"old.txt", "old"}, {"keep.txt", "keep"}, {"same.txt", "stale"}};
  const Files wanted = {{"keep.txt", "keep"}, {"same.txt", "same"}, {"new/dir/n.txt", "new"}};
  // The streamed expression is evaluated only when the assertion fails, so a passing run imports
  // once.
  ASSERT_TRUE(import(expected, wanted)) << message(import(expected, wanted));
  EXPECT_FALSE(sfs::exists(root + "/old.txt"));
  EXPECT_EQ(test::read_all(root + "/keep.txt"), "keep");
  EXPECT_EQ(test::read_all(root + "/same.txt"), "same");
  EXPECT_EQ(test::read_all(root + "/new/dir/n.txt"), "new");
  for (const auto& e : sfs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".resource-"), std::string::npos) << e.path();
}

TEST_F(Packages, LocalEditStopsTheImportBeforeAnyChange) {
  test::write_all(root + "/a.txt", "edited");
  test::write_all(root + "/b.txt", "b");
  // `a.txt` holds "edited", which is neither the expected "a" nor the wanted "A". `b.txt` matches
  // its expectation and would be deleted, so its survival shows that conflicts are found before
  // the first change.
  EXPECT_EQ(message(import({{"a.txt", "a"}, {"b.txt", "b"}}, {{"a.txt", "A"}})),
            "CONFIG_SYNC_CONFLICT: skill package resource was edited locally");
  EXPECT_EQ(test::read_all(root + "/a.txt"), "edited");
  EXPECT_EQ(test::read_all(root + "/b.txt"), "b");
}

TEST_F(Packages, ImportNeverCreatesFoldersThroughALink) {
  const std::string outside = project_dir.path() + "/outside";
  sfs::create_directories(outside);
  sfs::create_directory_symlink(outside, root + "/docs");
  EXPECT_EQ(message(import({}, {{"docs/sub/x.txt", "x"}})),
            "SKILL_INVALID: skill package path cannot traverse a symbolic link");
  // Checking the file alone would not be enough: creating the missing `sub` folder would already
  // have reached through the link.
  EXPECT_FALSE(sfs::exists(outside + "/sub"));
}

TEST_F(Packages, AFolderSwappedForALinkAfterPlanningIsNotWrittenThrough) {
  const std::string outside = project_dir.path() + "/outside", aside = project_dir.path() + "/aside";
  sfs::create_directories(outside);
  sfs::create_directories(root + "/docs");
  test::write_all(root + "/docs/a.txt", "a");
  fs::FaultyFilesystem swapping;
  // Just before the new bytes are first written, docs becomes a link to a folder outside.
  swapping.before(fs::Op::CreateNew, 1, [&] {
    // The real folder has to move away first, since the link takes over its name. Planning has by
    // then seen a genuine `docs`, so only a check repeated at write time can catch the swap.
    sfs::rename(root + "/docs", aside);
    sfs::create_directory_symlink(outside, root + "/docs");
  });
  auto st = import_skill_package(state, "tool", CapabilityLevel::project, project, {{"docs/a.txt", "a"}},
                                 {{"docs/a.txt", "changed"}}, swapping);
  EXPECT_EQ(message(st), "SKILL_INVALID: skill package path cannot traverse a symbolic link");
  EXPECT_TRUE(sfs::is_empty(outside));
  EXPECT_EQ(test::read_all(aside + "/a.txt"), "a");
}

TEST_F(Packages, ImportNeedsADirectoryShapedSkill) {
  EXPECT_TRUE(import({}, {}));
  // Collecting an unknown skill succeeds with no files, whereas importing a resource into one is
  // refused.
  EXPECT_TRUE(collect_skill_package(state, "ghost", CapabilityLevel::project, project));
  EXPECT_EQ(message(import_skill_package(state, "ghost", CapabilityLevel::project, project, {}, {{"a", "x"}})),
            "SKILL_INVALID: skill package target was not found");
  test::write_all(skills + "/flat.md", "---\nname: flat\n---\nBody\n");
  EXPECT_EQ(message(import_skill_package(state, "flat", CapabilityLevel::project, project, {}, {{"a", "x"}})),
            "SKILL_INVALID: package resources require a directory-shaped skill");
  EXPECT_EQ(message(import({}, {{"a", "x"}, {"a", "y"}})), "SKILL_INVALID: skill package contains duplicate paths");
}

TEST(SkillLevel, InputLevelAndProjectPath) {
  auto global = parse_skill_level(std::nullopt, std::string("/p/"));
  ASSERT_TRUE(global);
  EXPECT_EQ(global->level, CapabilityLevel::global);
  // The project path is kept, in slash form, even though the missing level defaults to global.
  EXPECT_EQ(global->project, agent_capabilities::path_to_slash_string("/p/"));
  EXPECT_EQ(message(parse_skill_level(std::string("project"), std::string("   "))),
            "CAPABILITY_INVALID: projectPath is required for project skills");
  // Level names are case-sensitive, and the refusal quotes the input as given.
  EXPECT_EQ(message(parse_skill_level(std::string("Project"), std::string("/p"))), "CAPABILITY_INVALID: unknown level \"Project\"");
  EXPECT_EQ(skill_document_path("/s", "a", true), "/s/a/SKILL.md");
  EXPECT_EQ(skill_document_path("/s", "a", false), "/s/a.md");
}

}  // namespace
}  // namespace host::user_skills
