/*
 * Tests how a forked session gets its own copies of the pasted files its records mention.
 * copy_fork_inputs looks for parent paths in the messages and compactions, copies those files to
 * the child's folder and rewrites the records in place to the new paths. It returns a guard that
 * owns the new folder: commit keeps it, and dropping the guard without commit removes it. The path
 * matching is tested first on plain text and JSON values, then the whole copy with real files,
 * links and injected file system failures.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stores/scratch/log_capture.hpp"
#include "core/fs/faulty_fs.hpp"
#include "domain/sessions/fork_files/fork_files.hpp"
#include "support/temp_dir.hpp"

namespace host::sessions::fork_files {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::TempDir;
using test::write_all;

// Stand-ins with the members the rewrite reaches.
struct Message {
  std::string id;
  json blocks;
  std::optional<json> meta;
};
struct Compaction {
  std::string summary;
  std::optional<json> retained_tail;
  std::optional<json> details;
};

// A path counts only when both neighbours are delimiters or the ends of the text. A comma,
// semicolon, quote or closing bracket may follow, but not a dot, a slash or an opening bracket. In
// "(/p/a.txt( /p/a.txt" the first path therefore stays, and the search must go on to replace the
// second.
TEST(ReplacePathTokens, ReplacesOnlyWholeReferences) {
  struct Case {
    std::string text;
    std::string want;  // equal to text when nothing is replaced
  } cases[] = {
      {"/p/a.txt", "/c/a.txt"},
      {"see \"/p/a.txt\" here", "see \"/c/a.txt\" here"},
      {"files: /p/a.txt, /p/a.txt; done", "files: /c/a.txt, /c/a.txt; done"},
      {"(/p/a.txt) [/p/a.txt] {/p/a.txt} `/p/a.txt` '/p/a.txt'", "(/c/a.txt) [/c/a.txt] {/c/a.txt} `/c/a.txt` '/c/a.txt'"},
      {"path=/p/a.txt @/p/a.txt x:/p/a.txt", "path=/c/a.txt @/c/a.txt x:/c/a.txt"},
      {"\xE3\x80\x80/p/a.txt\xE3\x80\x80", "\xE3\x80\x80/c/a.txt\xE3\x80\x80"},  // ideographic spaces
      {"end /p/a.txt.", "end /p/a.txt."},
      {"/p/a.txt/more", "/p/a.txt/more"},
      {"/p/a.txt.bak", "/p/a.txt.bak"},
      {"x/p/a.txt", "x/p/a.txt"},
      {"(/p/a.txt( /p/a.txt", "(/p/a.txt( /c/a.txt"},
      {"/p/a.txt/p/a.txt", "/p/a.txt/p/a.txt"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // The return value has to tell whether the text changed, so it is compared with whether the
    // wanted text differs.
    EXPECT_EQ(replace_path_tokens(text, "/p/a.txt", "/c/a.txt"), c.want != c.text) << c.text;
    EXPECT_EQ(text, c.want);
  }
}

TEST(RewriteValuePaths, ChangesStringValuesButNeverMemberNames) {
  // A braced list made up of pairs that start with a string becomes a JSON object, so the first
  // "/p/a.txt" is a member name and the second its value. Only the value may change.
  json v = {{"/p/a.txt", "/p/a.txt"}, {"list", {1, "at /p/a.txt", {{"k", "/p/a.txt"}}}}, {"n", 3}};
  EXPECT_TRUE(rewrite_value_paths(v, "/p/a.txt", "/c/a.txt"));
  EXPECT_EQ(v, (json{{"/p/a.txt", "/c/a.txt"}, {"list", {1, "at /c/a.txt", {{"k", "/c/a.txt"}}}}, {"n", 3}}));
  EXPECT_FALSE(rewrite_value_paths(v, "/nothing", "/x"));
}

class CopyForkInputs : public ::testing::Test {
 protected:
  // Without a name this is the folder itself, with no slash at the end.
  std::string pasted(const std::string& name = "") { return data / ("scratch/parent/pasted" + (name.empty() ? "" : "/" + name)); }
  std::string child_pasted(const std::string& name) { return data / ("scratch/child/pasted/" + name); }
  void paste(const std::string& name, const std::string& content) {
    stdfs::create_directories(pasted());
    write_all(pasted(name), content);
  }
  // Passes the fixture's own vectors, so a successful copy changes messages and compactions for
  // the checks that follow.
  Result<ForkFilesGuard> copy(fs::Filesystem& fs = fs::real()) {
    return copy_fork_inputs(data.path(), "parent", "child", messages, compactions, fs);
  }
  TempDir data;
  std::vector<Message> messages;
  std::vector<Compaction> compactions;
};

TEST_F(CopyForkInputs, CopiesReferencedFilesAndRewritesTheRecords) {
  paste("used.txt", "pasted content");
  paste("summary.txt", "in a summary");
  paste("unused.txt", "nobody mentions me");
  messages.push_back({"m1", {{"text", "look at \"" + pasted("used.txt") + "\", please"}}, json{{"id", "m1"}}});
  // No message mentions summary.txt, so its copy depends on compaction summaries being searched
  // too.
  compactions.push_back({"earlier: " + pasted("summary.txt"), std::nullopt, json{{"files", {pasted("used.txt")}}}});

  auto guard = copy();
  ASSERT_TRUE(guard) << guard.error().chain();
  guard->commit();
  EXPECT_EQ(read_all(child_pasted("used.txt")), "pasted content");
  EXPECT_EQ(read_all(child_pasted("summary.txt")), "in a summary");
  EXPECT_FALSE(stdfs::exists(child_pasted("unused.txt")));
  EXPECT_EQ(messages[0].blocks["text"], "look at \"" + child_pasted("used.txt") + "\", please");
  EXPECT_EQ(messages[0].id, "m1");
  EXPECT_EQ(compactions[0].summary, "earlier: " + child_pasted("summary.txt"));
  EXPECT_EQ(compactions[0].details->at("files")[0], child_pasted("used.txt"));
  EXPECT_EQ(read_all(pasted("used.txt")), "pasted content");  // the parent keeps its own
}

TEST_F(CopyForkInputs, AReferenceThroughTheCanonicalPathCounts) {
  TempDir links;
  stdfs::create_directory_symlink(data.path(), links / "data-link");
  paste("a.txt", "x");
  // The record holds the resolved path while the call below gets the data folder through a link,
  // so the two spellings differ and both must be recognised.
  const std::string canonical = stdfs::canonical(pasted("a.txt")).string();
  messages.push_back({"m1", json::array({canonical}), std::nullopt});
  auto guard = copy_fork_inputs(links / "data-link", "parent", "child", messages, compactions);
  ASSERT_TRUE(guard) << guard.error().chain();
  guard->commit();
  // The new path is built from the folder as the caller gave it, not from the resolved one.
  EXPECT_EQ(messages[0].blocks[0], links / "data-link/scratch/child/pasted/a.txt");
  EXPECT_EQ(read_all(child_pasted("a.txt")), "x");
}

TEST_F(CopyForkInputs, NothingToCopyCreatesNoChildFolder) {
  stdfs::create_directories(data / "scratch/parent");  // no "pasted" inside
  messages.push_back({"m1", "mentions nothing", std::nullopt});
  {
    auto guard = copy();
    ASSERT_TRUE(guard);
    guard->commit();
  }
  paste("a.txt", "x");
  // The file exists now, so only the matching rule keeps it from being copied.
  messages[0].blocks = "path " + pasted("a.txt") + ".";  // followed by a dot: not a reference
  {
    auto guard = copy();
    ASSERT_TRUE(guard);
    guard->commit();
  }
  EXPECT_FALSE(stdfs::exists(data / "scratch/child"));
}

TEST_F(CopyForkInputs, Refusals) {
  TempDir outside;
  write_all(outside / "secret", "s");
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* parent;
    const char* child;
    const char* error;
    // True only where setup made the child folder itself: a refusal must not remove a folder that
    // was there before the call.
    bool child_folder_after;
  } cases[] = {
      {"bad parent id", [] {}, "a.b", "child", "invalid source session id", false},
      {"bad child id", [] {}, "parent", "../x", "invalid child session id", false},
      {"child exists", [&] { stdfs::create_directories(data / "scratch/child/keep"); }, "parent", "child",
       "fork scratch directory already exists", true},
      {"referenced link", [&] { stdfs::create_symlink(outside / "secret", pasted("link")); }, "parent", "child",
       "referenced fork input is not a regular file", false},
      {"referenced folder", [&] { stdfs::create_directories(pasted("sub")); }, "parent", "child",
       "referenced fork input is not a regular file", false},
      {"pasted is a link",
       [&] {
         // paste has already made a real folder here, which must go before a link can take its
         // name.
         stdfs::remove_all(pasted());
         stdfs::create_directory_symlink(outside.path(), pasted());
       },
       "parent", "child", "fork input directory is not a regular directory", false},
      {"scratch root is a link",
       [&] {
         // The files stay reachable through the link, so the refusal can only come from the root
         // being a link.
         stdfs::rename(data / "scratch", data / "real-scratch");
         stdfs::create_directory_symlink(data / "real-scratch", data / "scratch");
       },
       "parent", "child", "fork input directory is not a regular directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and does not follow it, so clearing up after the "pasted is
    // a link" case leaves the outside folder alone.
    stdfs::remove_all(data / "scratch");
    stdfs::remove_all(data / "real-scratch");
    paste("a.txt", "a");  // copied first, so a later refusal has something to take back
    c.setup();
    // Every case names all three paths; setup decides whether "link" and "sub" exist.
    messages = {{"m1", json::array({pasted("a.txt"), pasted("link"), pasted("sub")}), std::nullopt}};
    auto guard = copy_fork_inputs(data.path(), c.parent, c.child, messages, compactions);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message, c.error);
    EXPECT_EQ(stdfs::exists(data / "scratch/child"), c.child_folder_after);
  }
  EXPECT_EQ(read_all(outside / "secret"), "s");
}

TEST_F(CopyForkInputs, FailedCopiesAndUncommittedBranchesLeaveNoChildFolder) {
  paste("a.txt", "a");
  paste("b.txt", "b");
  messages.push_back({"m1", json::array({pasted("a.txt"), pasted("b.txt")}), std::nullopt});
  struct Case {
    fs::Op op;
    // Which call of that kind fails, counted from 1. With 2 the first one succeeds, so the failure
    // comes after some work has been done.
    int nth;
    const char* error;
  } cases[] = {
      {fs::Op::OpenRead, 2, "open fork input"},
      {fs::Op::CreateNew, 2, "create fork input copy"},
      {fs::Op::Write, 1, "copy fork input"},
      {fs::Op::Read, 2, "copy fork input"},
      {fs::Op::Sync, 2, nullptr},
  };
  for (const auto& c : cases) {
    // A successful copy rewrites the records, so each attempt gets its own and messages keeps the
    // parent's paths.
    auto records = messages;
    fs::FaultyFilesystem faulty;
    faulty.fail(c.op, c.nth);
    auto guard = copy_fork_inputs(data.path(), "parent", "child", records, compactions, faulty);
    ASSERT_FALSE(guard) << static_cast<int>(c.op);
    if (c.error) {
      EXPECT_EQ(guard.error().message, c.error);
    }
    EXPECT_FALSE(stdfs::exists(data / "scratch/child")) << static_cast<int>(c.op);
  }
  {
    auto records = messages;
    auto guard = copy_fork_inputs(data.path(), "parent", "child", records, compactions);
    ASSERT_TRUE(guard);
    // The copies are in place before commit, which only decides whether they stay.
    EXPECT_TRUE(stdfs::exists(child_pasted("b.txt")));
  }  // dropped without commit: the branch failed later
  EXPECT_FALSE(stdfs::exists(data / "scratch/child"));
}

TEST_F(CopyForkInputs, AFailedTakeBackIsOnlyLogged) {
  paste("a.txt", "a");
  messages.push_back({"m1", json::array({pasted("a.txt")}), std::nullopt});
  // Declared before the guard, like the log, because the guard still needs both when it is dropped
  // at the end of the inner block.
  fs::FaultyFilesystem faulty;
  test::LogCapture log(kLogTarget);
  {
    auto guard = copy(faulty);
    ASSERT_TRUE(guard);
    // Set only after the copy has succeeded, so the one thing left to fail is the removal when the
    // guard is dropped.
    faulty.fail(fs::Op::RemoveTree);
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("fork attachment rollback failed error=")) << log.lines()[0];
  EXPECT_TRUE(stdfs::exists(child_pasted("a.txt")));
}

}  // namespace
}  // namespace host::sessions::fork_files
