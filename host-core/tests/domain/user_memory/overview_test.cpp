/*
 * Checks the overview that sums up each memory scope, and the clearing of one scope. read() runs
 * read_overview over the temporary data folder and returns the global scope, the project scopes
 * and a revision. The tests build trees with file() and compare counts, titles and the written
 * JSON. The clearing tests look at the disk afterwards, including after a forced failure, where
 * the notes must be back in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_memory/overview.hpp"

namespace host::test {
namespace {

namespace um = user_memory;
namespace stdfs = std::filesystem;

class Overview : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp / "data";
  std::string global = data + "/memory";
  // Creates the parent folders too, so one call can set up a whole project scope.
  void file(const std::string& path, const std::string& text = "x") {
    stdfs::create_directories(stdfs::path(path).parent_path());
    write_all(path, text);
  }
  // A failed read is recorded and becomes an empty overview, so the caller's own checks still run.
  records::MemoryOverview read(const std::vector<um::MemoryProjectRef>& projects = {}) {
    auto o = um::read_overview(data, projects);
    EXPECT_TRUE(o) << o.error().chain();
    return o ? *o : records::MemoryOverview{};
  }
  static std::vector<std::string> titles(const records::MemoryOverview& o) {
    std::vector<std::string> out;
    for (const auto& p : o.projects) out.push_back(p.title);
    return out;
  }
};

TEST_F(Overview, EmptyDataFolderHasOnlyAnEmptyGlobalScope) {
  // Nothing has been created under data yet. The global scope is reported all the same, with its
  // path, zero counts and a null time.
  auto o = read();
  ASSERT_EQ(o.scopes.size(), 1u);
  EXPECT_TRUE(o.projects.empty());
  const auto json = um::write_scope_summary_json(o.global);
  EXPECT_EQ(json.dump(), R"({"directoryCount":0,"fileCount":0,"rootPath":")" + global +
                             R"(","scope":"global","sizeBytes":0,"title":"Global memory","updatedAt":null})");
  EXPECT_EQ(o.revision, "0");
}

TEST_F(Overview, CountsTreesWithoutFollowingLinks) {
  stdfs::create_directories(global + "/empty");
  // An empty subfolder is enough to be counted and to give the scope an update time.
  EXPECT_EQ(read().global.directoryCount, 1u);
  EXPECT_TRUE(read().global.updatedAt);

  file(global + "/a.md", "abc");
  file(global + "/sub/deeper/b.txt", "de");
  file(tmp / "outside/big.md", std::string(1000, 'x'));
  stdfs::create_symlink(tmp / "outside/big.md", global + "/link.md");
  stdfs::create_directory_symlink(tmp / "outside", global + "/linkdir");
  auto g = read().global;
  // The files are a.md with 3 bytes and b.txt with 2, and the folders are empty, sub and
  // sub/deeper. Following either link would add the 1000 bytes of big.md.
  EXPECT_EQ(g.fileCount, 2u);
  EXPECT_EQ(g.directoryCount, 3u);
  EXPECT_EQ(g.sizeBytes, 5u);

  std::string deep = global + "/d";
  // Makes 35 nested folders. The walk stops before reaching the bottom, so hidden.md isn't counted
  // and the total stays at 2.
  for (int i = 0; i < 34; ++i) deep += "/d";
  file(deep + "/hidden.md");
  EXPECT_EQ(read().global.fileCount, 2u);
}

TEST_F(Overview, ProjectScopesFromTheDatabaseAndTheDisk) {
  // This scope holds a folder but no file, so it doesn't appear even though the project is known.
  stdfs::create_directories(data + "/projects/known-empty/memory/sub");
  file(data + "/projects/k1/memory/a.md");
  file(data + "/projects/----C--work-app/memory/a.md");
  file(data + "/projects/---/memory/a.md");
  file(data + "/projects/.hidden/memory/a.md");
  file(data + "/projects/-x-beta/memory/a.md");
  file(data + "/projects/shared/memory/a.md");
  file(tmp / "outside/memory/a.md");
  stdfs::create_directory_symlink(tmp / "outside", data + "/projects/linked");
  // Two references share one key and yield a single scope, titled Alpha with the path /two.
  const std::vector<um::MemoryProjectRef> known = {{"known-empty", "Empty", "/e"},
                                                   {"shared", "First", "/one"},
                                                   {"shared", "Alpha", "/two"},
                                                   {"-x-alpha-lower", "alpha", "/lower"}};
  file(data + "/projects/-x-alpha-lower/memory/a.md");
  auto o = read(known);
  // A folder without a reference takes its title from the last part between dashes:
  // ----C--work-app becomes app. The name --- has no such part and is kept whole. The dot folder
  // and the link are skipped.
  EXPECT_EQ(titles(o), (std::vector<std::string>{"---", "Alpha", "alpha", "app", "beta", "k1"}));
  for (const auto& p : o.projects) {
    if (p.title == "k1") {
      EXPECT_EQ(p.projectId, "k1");
      EXPECT_FALSE(p.projectPath);
      // Without a reference there is no path, and the JSON leaves the member out.
      EXPECT_FALSE(um::write_scope_summary_json(p).contains("projectPath"));
    }
    if (p.title == "Alpha") {
      EXPECT_EQ(p.projectPath, "/two");
    }
  }
  // Six projects and the global scope, which comes first.
  EXPECT_EQ(o.scopes.size(), 7u);
  EXPECT_EQ(o.scopes[0].scope, "global");
}

TEST_F(Overview, ClearEmptiesOneScope) {
  for (int i = 0; i < 3; ++i) file(global + "/n" + std::to_string(i) + ".md");
  for (int i = 0; i < 10; ++i) file(global + "/sub/s" + std::to_string(i) + ".md");
  auto cleared = um::clear_memory(data, "global", std::nullopt, {});
  ASSERT_TRUE(cleared) << cleared.error().chain();
  // Only direct children are counted: three files and the folder sub. The ten files inside sub go
  // with it but aren't added.
  EXPECT_EQ(cleared->removedFileCount, 3u);
  EXPECT_EQ(cleared->removedDirectoryCount, 1u);
  EXPECT_EQ(records::encode(cleared->target), (nlohmann::json{{"scope", "global"}}));
  EXPECT_TRUE(stdfs::is_directory(global));
  EXPECT_TRUE(stdfs::is_empty(global));
  // No hidden helper folder may remain beside the emptied one.
  for (const auto& e : stdfs::directory_iterator(data)) EXPECT_FALSE(e.path().filename().string().starts_with(".memory"));

  // Clearing a project that has no folder succeeds and creates it. The id is trimmed for the path,
  // but the result's target repeats it with its spaces.
  auto fresh = um::clear_memory(data, "project", std::optional<std::string>(" k1 "), {});
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_EQ(fresh->removedFileCount, 0u);
  EXPECT_TRUE(stdfs::is_directory(data + "/projects/k1/memory"));
  EXPECT_EQ(um::write_clear_result_json(*fresh)["target"], (nlohmann::json{{"scope", "project"}, {"projectId", " k1 "}}));
  EXPECT_TRUE(um::write_clear_result_json(*fresh).contains("snapshot"));
}

// Clearing first renames the folder aside and then removes the renamed tree. A failed rename
// leaves the notes where they were; a failed removal has to move them back.
TEST_F(Overview, FailedClearKeepsTheNotes) {
  file(global + "/keep.md", "kept");
  struct Case {
    fs::Op op;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{fs::Op::Rename, "isolate " + global}, {fs::Op::RemoveTree, "remove " + data + "/.memory.yorl-delete-"}}) {
    fs::FaultyFilesystem faulty;
    faulty.fail(c.op);
    auto got = um::clear_memory(data, "global", std::nullopt, {}, faulty);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.prefix)) << got.error().message;
    EXPECT_EQ(read_all(global + "/keep.md"), "kept");
    // The one entry is the memory folder, so the renamed copy is gone as well.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(data), stdfs::directory_iterator{}), 1);
  }
}

}  // namespace
}  // namespace host::test
