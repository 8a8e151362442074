#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

void put(const std::string& path, const std::string& data = "x\n", long mtime_s = 1'700'000'000) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  test::write_all(path, data);
  struct timeval times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ::utimes(path.c_str(), times);
}

// Every test sees the same empty Git configuration, whatever the machine's user has.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_xdg_ = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_xdg_) ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }

  std::vector<std::string> list(const std::string& root, bool include_ignored, const char* pattern = "**/*",
                                std::optional<std::string> data_dir = std::nullopt) {
    auto glob = GlobMatcher::compile(pattern);
    EXPECT_TRUE(glob);
    WalkRequest req{root, w.path(), include_ignored, &*glob, kGlobWalkCap, std::move(data_dir)};
    std::vector<std::string> out;
    for (const auto& f : walk_workspace(fs::real(), req).files) out.push_back(f.path.substr(w.path().size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir config;
  TempDir w;

 private:
  std::optional<std::string> saved_xdg_;
};

using Names = std::vector<std::string>;

TEST_F(Walk, DefaultRulesSkipBuildOutputLitterAndDeniedFiles) {
  for (const char* f : {"a.ts", "src/b.ts", ".eslintrc", ".env", ".env.local", ".env.example", "app.log", ".log",
                        ".DS_Store", "node_modules/pkg/index.js", "node_modules/.env", "Node_Modules/x.js",
                        ".git/config", ".git/objects/ab/cd", "dist/out.js", "id_rsa", "keys/server.pem"}) {
    put(w / f);
  }
  EXPECT_EQ(list(w.path(), false),
            (Names{".env.example", ".eslintrc", ".log", "Node_Modules/x.js", "a.ts", "src/b.ts"}));
  // A path named explicitly walks the ignored tree, still without denied files.
  EXPECT_EQ(list(w / "node_modules", true), (Names{"node_modules/pkg/index.js"}));
  EXPECT_EQ(list(w.path(), true),
            (Names{".DS_Store", ".env.example", ".eslintrc", ".git/config", ".log", "Node_Modules/x.js", "a.ts",
                   "app.log", "dist/out.js", "node_modules/pkg/index.js", "src/b.ts"}));
}

TEST_F(Walk, WorkspaceAndUserIgnoreFilesApplyOnlyWithoutAnExplicitPath) {
  TempDir data;
  put(w / ".yorl-workignore", "secret/\n*.gen\n");
  put(data / "ignore", "*.bak\n");
  for (const char* f : {"a.txt", "b.gen", "c.bak", "secret/s.txt"}) put(w / f);
  EXPECT_EQ(list(w.path(), false, "**/*", data.path()), (Names{".yorl-workignore", "a.txt"}));
  EXPECT_EQ(list(w.path(), true, "**/*", data.path()),
            (Names{".yorl-workignore", "a.txt", "b.gen", "c.bak", "secret/s.txt"}));
}

TEST_F(Walk, GitignoreCountsOnlyInsideAWorkingTree) {
  put(w / ".gitignore", "*.o\n!keep.o\n");
  put(w / ".ignore", "skip.txt\n");
  for (const char* f : {"a.o", "keep.o", "skip.txt", "sub/b.o", "main.c"}) put(w / f);
  EXPECT_EQ(list(w.path(), false), (Names{".gitignore", ".ignore", "a.o", "keep.o", "main.c", "sub/b.o"}));
  stdfs::create_directories(w / ".git/info");
  put(w / ".git/info/exclude", "main.c\n");
  EXPECT_EQ(list(w.path(), false), (Names{".gitignore", ".ignore", "keep.o"}));
  // A subfolder named explicitly still honours its own rules but not the parents'.
  put(w / "sub/.gitignore", "c.o\n");
  put(w / "sub/c.o");
  EXPECT_EQ(list(w / "sub", true), (Names{"sub/.gitignore", "sub/b.o"}));
  EXPECT_EQ(list(w / "sub", false), (Names{"sub/.gitignore"}));
}

TEST_F(Walk, GlobalGitExcludes) {
  put(config / "git/ignore", "*.swp\n");
  put(w / "a.swp");
  put(w / "a.txt");
  EXPECT_EQ(list(w.path(), false), (Names{"a.swp", "a.txt"}));  // not a working tree
  stdfs::create_directories(w / ".git");
  EXPECT_EQ(list(w.path(), false), (Names{"a.txt"}));
}

// Each rule file that decides earlier re-includes a file that a later one ignores.
TEST_F(Walk, TheRuleFileThatDecidesFirstWins) {
  stdfs::create_directories(w / ".git/info");
  put(config / "git/ignore", "*.swp\n");
  put(w / ".git/info/exclude", "*.tmp\n");
  put(w / ".yorl-workignore", "*.gen\n");
  put(w / ".gitignore", "*.o\n*.x\n!keep.swp\n!keep.tmp\n!keep.gen\n");
  put(w / ".ignore", "!keep.x\n");
  put(w / "sub/.gitignore", "!sub.o\n");
  for (const char* f : {"a.swp", "keep.swp", "a.tmp", "keep.tmp", "a.gen", "keep.gen", "a.o", "a.x", "keep.x",
                        "sub/a.o", "sub/sub.o"}) {
    put(w / f);
  }
  EXPECT_EQ(list(w.path(), false),
            (Names{".gitignore", ".ignore", ".yorl-workignore", "keep.gen", "keep.swp", "keep.tmp", "keep.x",
                   "sub/.gitignore", "sub/sub.o"}));
}

TEST_F(Walk, NewestFirstTiesByComponent) {
  put(w / "old.txt", "x", 1'600'000'000);
  put(w / "a.txt", "x", 1'700'000'000);
  put(w / "a/b.txt", "x", 1'700'000'000);
  put(w / "new.txt", "x", 1'800'000'000);
  WalkRequest req{w.path(), w.path(), false, nullptr, kGlobWalkCap, std::nullopt};
  std::vector<std::string> order;
  for (const auto& f : walk_workspace(fs::real(), req).files) order.push_back(f.path.substr(w.path().size() + 1));
  EXPECT_EQ(order, (Names{"new.txt", "a/b.txt", "a.txt", "old.txt"}));
}

TEST_F(Walk, CapStopsTheWalk) {
  for (int i = 0; i < 5; ++i) put(w / ("f" + std::to_string(i)));
  WalkRequest req{w.path(), w.path(), false, nullptr, 3, std::nullopt};
  auto r = walk_workspace(fs::real(), req);
  EXPECT_EQ(r.files.size(), 3u);
  EXPECT_TRUE(r.truncated);
  req.cap = 5;
  r = walk_workspace(fs::real(), req);
  EXPECT_EQ(r.files.size(), 5u);
  EXPECT_FALSE(r.truncated);
}

TEST_F(Walk, LinksAreListedNotFollowed) {
  TempDir outside;
  put(outside / "o.txt");
  put(w / "a.txt");
  stdfs::create_directory_symlink(outside.path(), w / "dirlink");
  stdfs::create_symlink(outside / "o.txt", w / "filelink");
  stdfs::create_symlink(w / "missing", w / "dangling");
  WalkRequest req{w.path(), w.path(), false, nullptr, kGlobWalkCap, std::nullopt};
  auto r = walk_workspace(fs::real(), req);
  Names names;
  for (const auto& f : r.files) names.push_back(f.path.substr(w.path().size() + 1) + (f.is_symlink ? "@" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"a.txt", "filelink@"}));
}

TEST_F(Walk, SingleFileRoot) {
  put(w / "a.ts");
  put(w / ".env.local");
  auto ts = GlobMatcher::compile("*.ts");
  auto md = GlobMatcher::compile("*.md");
  EXPECT_EQ(walk_workspace(fs::real(), {w / "a.ts", w.path(), true, &*ts, kGrepWalkCap, {}}).files.size(), 1u);
  EXPECT_EQ(walk_workspace(fs::real(), {w / "a.ts", w.path(), true, &*md, kGrepWalkCap, {}}).files.size(), 0u);
  EXPECT_EQ(walk_workspace(fs::real(), {w / ".env.local", w.path(), true, nullptr, kGrepWalkCap, {}}).files.size(), 0u);
  EXPECT_EQ(walk_workspace(fs::real(), {w / "missing", w.path(), true, nullptr, kGrepWalkCap, {}}).files.size(), 0u);
}

// A file with other names may be a denied file under an innocent one: it is never listed,
// whether met in a folder, through a link or as the root. Folders, which always have
// several links, are walked as before.
TEST_F(Walk, FilesWithOtherNamesAreLeftOut) {
  put(w / ".env", "TOKEN=1\n");
  put(w / "deep/dir/plain.txt");
  ASSERT_EQ(::link((w / ".env").c_str(), (w / "notes.txt").c_str()), 0);
  ASSERT_EQ(::link((w / ".env").c_str(), (w / "deep/dir/copy.md").c_str()), 0);
  stdfs::create_symlink(w / "notes.txt", w / "to_notes");
  EXPECT_EQ(list(w.path(), false), (Names{"deep/dir/plain.txt"}));
  EXPECT_EQ(list(w / "deep", true), (Names{"deep/dir/plain.txt"}));
  EXPECT_EQ(walk_workspace(fs::real(), {w / "notes.txt", w.path(), true, nullptr, kGrepWalkCap, {}}).files.size(), 0u);
}

TEST(IgnoreRulesArguments, DenylistDefaultsAndIgnoreFiles) {
  TempDir w;
  TempDir data;
  test::write_all(w / ".yorl-workignore", "x\n");
  test::write_all(data / "ignore", "y\n");
  auto with = build_ignore_rules(fs::real(), w.path(), false, data.path());
  auto without = build_ignore_rules(fs::real(), w.path(), true, data.path());
  std::vector<std::string> expected_head;
  for (const char* g : {"!id_rsa", "!id_ed25519", "!credentials.json", "!.env", "!id_dsa", "!id_ecdsa", "!*.pem",
                        "!*.key", "!*.p12", "!*.pfx", "!*_sk", "!.git/objects"}) {
    expected_head.push_back("--glob");
    expected_head.push_back(g);
  }
  EXPECT_EQ(without, expected_head);
  ASSERT_EQ(with.size(), expected_head.size() + 2 * 17 + 4);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), with.begin()));
  EXPECT_EQ(with[expected_head.size() + 1], "!node_modules");
  EXPECT_EQ(with[expected_head.size() + 2 * 15 - 1], "!.git");
  EXPECT_EQ(with[expected_head.size() + 2 * 16 - 1], "!.DS_Store");
  EXPECT_EQ(with[expected_head.size() + 2 * 17 - 1], "!*.log");
  EXPECT_EQ(std::vector<std::string>(with.end() - 4, with.end()),
            (std::vector<std::string>{"--ignore-file", w / ".yorl-workignore", "--ignore-file", data / "ignore"}));
}

}  // namespace
}  // namespace host::tools
