// The in-process searcher on many threads against the same search on one: the same answer
// byte for byte, and no file opened past the walk's cap or after the call has ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stop_token>
#include <string>

#include "core/fs/faulty_fs.hpp"
#include "tools/search/in_process.hpp"
#include "tools/search/tree.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

using nlohmann::json;
using test::put_file;

constexpr long kTime = 1'700'000'000;

// A wide tree past the walk's cap: few distinct times, so most files tie and go by path;
// matches in some files only, long lines that are cut, and newest of all a denied file, a
// file with a second name and a binary one, all holding the pattern.
class ThreadedSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempDir();
    const test::TempDir& w = *tree_;
    for (std::size_t f = 0; f < kGrepWalkCap + 300; ++f) {
      std::string text = "plain " + std::to_string(f) + "\n";
      if (f % 3 == 0) text += "a needle " + std::to_string(f % 10) + "\n";
      if (f % 5 == 0) text += "Needle again\nneedle\n";
      if (f % 997 == 0) text += "needle long " + std::string(17000, 'x') + "\n";
      put_file(w / ("d" + std::to_string(f / 100) + "/f" + std::to_string(f) + ".txt"), text,
               kTime + static_cast<long>((f * 7919) % 4));
    }
    put_file(w / "d7/.env", "needle secret\n", kTime + 100);
    put_file(w / "d9/key.txt", "needle key\n", kTime + 100);
    ASSERT_EQ(::link((w / "d9/key.txt").c_str(), (w / "d9/key-copy.txt").c_str()), 0);
    put_file(w / "d11/blob.bin", std::string("needle\0binary\n", 14), kTime + 100);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  static GrepSearchParams params(std::string pattern, GrepMode mode, std::size_t head_limit) {
    GrepSearchParams p;
    p.pattern = std::move(pattern);
    p.root = tree_->path();
    p.ignore_root = tree_->path();
    p.mode = mode;
    p.head_limit = head_limit;
    p.reachable_roots = {tree_->path()};
    const std::string base = tree_->path();
    p.display_path = [base](const std::string& path) { return path.substr(base.size() + 1); };
    return p;
  }

  static json search(fs::Filesystem& fs, const GrepSearchParams& p, const InProcessRun& run) {
    auto pattern = GrepPattern::compile(p.pattern, p.case_insensitive);
    EXPECT_TRUE(pattern);
    return search_in_process(fs, p, nullptr, *pattern, run).result;
  }

  static test::TempDir* tree_;
  test::QuietGitConfig git_;
};

test::TempDir* ThreadedSearch::tree_ = nullptr;

TEST_F(ThreadedSearch, GivesOneThreadsAnswer) {
  struct Case {
    const char* pattern;
    bool caseless;
  };
  for (const Case c : {Case{"needle", false}, Case{"needle [37]|LONG", true}, Case{"no such line", false}}) {
    for (GrepMode mode : {GrepMode::content, GrepMode::files_with_matches, GrepMode::count}) {
      for (std::size_t limit : {1u, 7u, 4000u}) {
        GrepSearchParams p = params(c.pattern, mode, limit);
        p.case_insensitive = c.caseless;
        const json one = search(fs::real(), p, InProcessRun{{}, 1});
        const std::string label = std::string(c.pattern) + " mode " + std::to_string(int(mode)) + " limit " +
                                  std::to_string(limit);
        EXPECT_EQ(search(fs::real(), p, {}).dump(), one.dump()) << label;
        EXPECT_EQ(one["truncated"], true) << label;
        const std::string dump = one.dump();
        for (const char* hidden : {".env", "key.txt", "key-copy.txt", "blob.bin"})
          EXPECT_EQ(dump.find(hidden), std::string::npos) << label << " " << hidden;
      }
    }
  }
  // Newest first, the many ties by path, component by component.
  const json files = search(fs::real(), params("needle", GrepMode::files_with_matches, 4000), {})["files"];
  ASSERT_EQ(files.size(), 4000u);
  std::size_t ties = 0;
  for (std::size_t i = 1; i < files.size(); ++i) {
    const std::string a = tree_->path() + "/" + files[i - 1].get<std::string>();
    const std::string b = tree_->path() + "/" + files[i].get<std::string>();
    const std::int64_t ta = fs::real().stat(a).mtime_ms, tb = fs::real().stat(b).mtime_ms;
    ties += ta == tb;
    EXPECT_TRUE(newer_first(ta, a, tb, b)) << a << " before " << b;
  }
  EXPECT_GT(ties, 3900u);
  const json cut = search(fs::real(), params("long", GrepMode::count, 4000), {});
  EXPECT_NE(cut["notice"].get<std::string>().find("matching line(s) longer than 16384 characters were cut"),
            std::string::npos);
}

// Only the first files of the walk, up to its cap, are ever opened, however many threads list
// and search ahead.
TEST_F(ThreadedSearch, OpensNoFilePastTheCap) {
  fs::FaultyFilesystem counting;
  GrepSearchParams p = params("no such line", GrepMode::content, 200);
  p.include_ignored = true;  // no ignore files above the tree to read
  const json r = search(counting, p, {});
  EXPECT_NE(r["notice"].get<std::string>().find("the walk's file cap was reached"), std::string::npos);
  EXPECT_EQ(counting.calls(fs::Op::OpenRead), static_cast<int>(kGrepWalkCap));
}

// The call's end stops the walk and the searches: a few files more are opened by the
// threads already under way, no more. The opens are counted from the moment the stop is
// asked for, since the other threads go on opening while the one that asks waits for a core.
TEST_F(ThreadedSearch, StopsSoonAfterTheCallEnds) {
  fs::FaultyFilesystem counting;
  std::stop_source end;
  int at_stop = 0;
  counting.before(fs::Op::OpenRead, 100, [&] {
    end.request_stop();
    at_stop = counting.calls(fs::Op::OpenRead);
  });
  search(counting, params("no such line", GrepMode::content, 200), InProcessRun{end.get_token(), 4});
  EXPECT_GE(at_stop, 100);
  EXPECT_LE(counting.calls(fs::Op::OpenRead), at_stop + 4);
}

}  // namespace
}  // namespace host::tools
