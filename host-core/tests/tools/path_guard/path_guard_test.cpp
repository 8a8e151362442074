/*
 * Pins which paths the path guard admits and what it reports for the rest. The lexical tests work
 * on path text alone, without touching the disk. The fixture tests build real directories and
 * symlinks, because a name under the root can lead out of it. Results are either a resolved path
 * or an error string, and both are compared in full.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::tools {
namespace {

using test::TempDir;

TEST(PathGuardLexical, ComponentsNotTextPrefixesAndNoCaseFolding) {
  // Dots are folded before comparing: "/vode/proj/../../etc/passwd" becomes "/etc/passwd" and is
  // outside. A relative path is not within an absolute root.
  struct Case {
    std::string root, path;
    bool within;
  } cases[] = {
      {"/vode/proj", "/vode/proj/../proj/a.txt", true},
      {"/vode/proj", "/vode/proj2/a.txt", false},
      {"/vode/proj", "/vode/proj", true},
      {"/vode/proj/", "/vode//proj/./a", true},
      {"/w/Proj", "/w/proj/a.txt", false},  // another folder on Linux
      {"/vode/proj", "/vode/proj/../../etc/passwd", false},
      {"/vode/proj", "relative/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(PathGuardLexical, NormalizeFoldsDotsWithoutClimbingAboveTheRoot) {
  // The first ".." removes "a"; the second has nothing left to remove and is dropped. The next
  // line shows the same for the start of a relative path.
  EXPECT_EQ(normalize_path_lexically("/a/../../b"), "/b");
  EXPECT_EQ(normalize_path_lexically("../a"), "a");
  EXPECT_EQ(normalize_path_lexically("./a/./b/.."), "a");
  EXPECT_EQ(normalize_path_lexically("/"), "/");
  EXPECT_EQ(strip_path_prefix("/a/b", "/a/b/c/d"), "c/d");
  // Equal paths match with an empty rest; nullopt alone means the path is not under the prefix, so
  // the two must not be mixed up.
  EXPECT_EQ(strip_path_prefix("/a/b", "/a/b"), "");
  EXPECT_EQ(strip_path_prefix("/a/b", "/a/bc"), std::nullopt);
}

// A workspace with one file in it, plus a second temp directory that serves as the place outside.
class PathGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, because the temp directory may itself be reached through a link and the
    // expected strings are built from this root.
    root_ = std::filesystem::canonical(ws_.path()).string();
    std::filesystem::create_directories(root_ + "/src");
    test::write_all(root_ + "/src/a.txt", "a");
  }
  fs::Filesystem& fs_ = fs::real();
  TempDir ws_, out_;
  std::string root_;
};

TEST_F(PathGuard, ResolvesExistingAndMissingPathsInsideTheRoot) {
  EXPECT_EQ(check_path_in_root(fs_, root_, "src/a.txt"), root_ + "/src/a.txt");
  // None of these directories exist; the missing rest is appended to the part that could be
  // resolved.
  EXPECT_EQ(check_path_in_root(fs_, root_, "new/deeper/file.txt"), root_ + "/new/deeper/file.txt");
  EXPECT_EQ(check_path_in_root(fs_, root_, ""), root_);
  EXPECT_EQ(check_path_in_root(fs_, root_, "../x"), std::unexpected(std::string(kPathOutsideWorkspace)));
  // The root must exist, even though a missing path below it is accepted.
  EXPECT_EQ(check_path_in_root(fs_, root_ + "/gone", "a"),
            std::unexpected(std::string("workspace canonicalize failed: No such file or directory (os error 2)")));
}

TEST_F(PathGuard, LinksAreJudgedByWhereTheyLead) {
  // The link's name lies under the root and its target does not, so a check of the text alone
  // would admit it.
  ASSERT_EQ(::symlink(out_.path().c_str(), (root_ + "/out").c_str()), 0);
  EXPECT_EQ(check_path_in_root(fs_, root_, "out/file.txt"), std::unexpected(std::string(kPathOutsideWorkspace)));
  // A dangling link whose target lies inside resolves to that target.
  ASSERT_EQ(::symlink("src/later.txt", (root_ + "/dangling").c_str()), 0);
  EXPECT_EQ(check_path_in_root(fs_, root_, "dangling"), root_ + "/src/later.txt");
  // A dangling link that leads outside is caught by the canonical test.
  ASSERT_EQ(::symlink((out_.path() + "/nothing").c_str(), (root_ + "/escape").c_str()), 0);
  EXPECT_EQ(check_path_in_root(fs_, root_, "escape"), std::unexpected(std::string(kPathOutsideWorkspace)));
}

TEST_F(PathGuard, DanglingLinkChainsStopAtTheHopLimit) {
  // l0 -> l1 -> ... -> lN, lN missing: N+1 links to follow.
  auto chain = [&](const std::string& prefix, int links) {
    for (int i = 0; i < links; ++i)
      ASSERT_EQ(::symlink((prefix + std::to_string(i + 1)).c_str(), (root_ + "/" + prefix + std::to_string(i)).c_str()),
                0);
  };
  // 31 links, ok0 to ok30, end at the missing ok31 and still resolve. One link more is refused.
  chain("ok", 31);
  EXPECT_EQ(canonicalize_with_hop_limit(fs_, root_ + "/ok0"), root_ + "/ok31");
  chain("bad", 32);
  EXPECT_EQ(canonicalize_with_hop_limit(fs_, root_ + "/bad0"),
            std::unexpected(std::string("path canonicalize failed: too many symlink hops")));
  // A link to itself has no end, so only the hop limit stops the walk.
  ASSERT_EQ(::symlink("cycle", (root_ + "/cycle").c_str()), 0);
  EXPECT_EQ(canonicalize_with_hop_limit(fs_, root_ + "/cycle"),
            std::unexpected(std::string("path canonicalize failed: too many symlink hops")));
}

TEST_F(PathGuard, ScratchIsTheFallbackForAbsolutePathsOnly) {
  TempDir scratch;
  std::string s = std::filesystem::canonical(scratch.path()).string();
  auto in_scratch = resolve_workspace_path(fs_, root_, s, s + "/notes.md");
  ASSERT_TRUE(in_scratch);
  EXPECT_EQ(in_scratch->location, PathLocation::scratch);
  // The same name without a directory belongs to the workspace, although no such file exists
  // there.
  EXPECT_EQ(resolve_workspace_path(fs_, root_, s, "notes.md")->location, PathLocation::workspace);
  EXPECT_EQ(resolve_workspace_path(fs_, root_, s, out_.path() + "/x").error(), kPathOutsideWorkspace);

  // The path refused just above is accepted with the last argument set, but marked as outside.
  auto outside = resolve_tool_path(fs_, root_, s, out_.path() + "/x", true);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->location, PathLocation::outside);
  EXPECT_EQ(path_location_name(outside->location), "external");
}

TEST_F(PathGuard, ReadLinkFailureIsReported) {
  fs::FaultyFilesystem faulty;
  // The link dangles, so the guard has to read it to learn where it leads. When that read fails,
  // the error is passed on and no path is returned.
  ASSERT_EQ(::symlink("missing", (root_ + "/dl").c_str()), 0);
  faulty.fail(fs::Op::ReadLink, 1, EACCES);
  EXPECT_EQ(check_path_in_root(faulty, root_, "dl"),
            std::unexpected(std::string("path canonicalize failed: Permission denied (os error 13)")));
}

}  // namespace
}  // namespace host::tools
