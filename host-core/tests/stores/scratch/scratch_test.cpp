/*
 * Tests the per-session scratch folders: which session ids may name one, how its path is reported,
 * and how folders are removed singly or by a sweep. The tests build real folder trees and links
 * under a temporary data folder, then check what is left on disk. A log capture stands beside the
 * removal calls, because they report failures through the log and not through a result. Link
 * targets live in a second temporary folder so that damage outside the data folder would show.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/ids.hpp"
#include "core/fs/faulty_fs.hpp"
#include "log_capture.hpp"
#include "stores/scratch/scratch.hpp"
#include "support/temp_dir.hpp"
#include "stores/transcripts/session_id.hpp"

namespace host::scratch {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;
using test::read_all;
using test::TempDir;
using test::write_all;

void set_age_days(const std::string& path, double days) {
  // A day is 86400 seconds, and fractions are allowed. A negative value moves the time forward: -1
  // stamps the path one day in the future.
  auto age = std::chrono::duration_cast<stdfs::file_time_type::duration>(std::chrono::duration<double>(days * 86400));
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - age);
}

// Both the validator and the path builder are asked, so they cannot drift apart in what they
// accept. The accented letter is refused because its two UTF-8 bytes are not ASCII.
TEST(SessionId, AcceptsOnlyAsciiLettersDigitsDashAndUnderscore) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {{"abc_1", true}, {"A-z_09", true}, {"", false},        {"a.b", false},   {"a/b", false},
               {"a b", false},  {"..", false},    {"\xC3\xA9", false}, {"a\\b", false}, {"a\nb", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::is_valid_session_id(c.id), c.valid) << c.id;
    EXPECT_EQ(session_scratch_dir("/data", c.id).has_value(), c.valid) << c.id;
  }
  // The message quotes the refused id with its quote, backslash and newline escaped, so a hostile
  // id cannot break the message over several lines.
  auto st = transcripts::check_session_id("a\"b\\c\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid session id: \"a\\\"b\\\\c\\n\"");
}

TEST(GetScratchPath, AnswersThePathWithoutCreatingIt) {
  TempDir data;
  auto answer = get_scratch_path(data.path(), "abc_1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (nlohmann::json{{"path", data.path() + "/scratch/abc_1"}}));
  // Asking for the path does not even create the scratch root; whoever wants to write there has to
  // make the folder.
  EXPECT_FALSE(stdfs::exists(data / "scratch"));
}

TEST(GetScratchPath, RefusesIdsThatCannotBeFolderNames) {
  for (const char* id : {"a.b", "a/b", "a b", ""}) {
    auto answer = get_scratch_path("/data", id);
    ASSERT_FALSE(answer) << id;
    EXPECT_EQ(answer.error().code, ErrorCode::invalid_params) << id;
    EXPECT_EQ(answer.error().message, "invalid session id") << id;
  }
}

TEST(RemoveSessionScratch, RemovesTheFolderAndKeepsLinkTargets) {
  TempDir data, outside;
  write_all(outside / "keep.txt", "precious");
  stdfs::create_directories(data / "scratch/s1/pasted/deep");
  write_all(data / "scratch/s1/pasted/deep/a.txt", "x");
  // One link stands directly in the folder and another two levels down, so the removal must treat
  // links as links at depth too and not descend through them.
  stdfs::create_symlink(outside / "keep.txt", data / "scratch/s1/link-file");
  stdfs::create_directory_symlink(outside.path(), data / "scratch/s1/pasted/link-dir");
  LogCapture log(kLogTarget);
  remove_session_scratch(data.path(), "s1");
  EXPECT_FALSE(stdfs::exists(data / "scratch/s1"));
  EXPECT_EQ(read_all(outside / "keep.txt"), "precious");
  EXPECT_TRUE(log.lines().empty());
}

// A session without scratch files is normal, so the log must stay empty. The second id would lead
// out of the scratch root and is dropped just as quietly.
TEST(RemoveSessionScratch, MissingFolderOrBadIdDoesNothingQuietly) {
  TempDir data;
  LogCapture log(kLogTarget);
  remove_session_scratch(data.path(), "never-had-one");
  remove_session_scratch(data.path(), "../etc");
  EXPECT_TRUE(log.lines().empty());
}

TEST(RemoveSessionScratch, LogsAFailedRemoval) {
  TempDir data;
  stdfs::create_directories(data / "scratch/s1");
  fs::FaultyFilesystem faulty;
  // The removal returns nothing, so the single log line is the only sign of failure a test can
  // check.
  faulty.fail(fs::Op::RemoveTree);
  LogCapture log(kLogTarget);
  remove_session_scratch(data.path(), "s1", faulty);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("scratch cleanup failed")) << log.lines()[0];
}

// A folder stays only if its session is live and it is recent. The 6 and 8 day rows lie on either
// side of the age limit, and live-8d is on the live list, so age alone removes it. For gone-fresh
// the missing session is enough, whatever the age.
TEST(SweepScratchDirs, KeepsOnlyRecentFoldersOfLiveSessions) {
  struct Case {
    const char* name;
    double age_days;
    bool kept;
  } cases[] = {
      {"live-fresh", 0, true},
      {"live-6d", 6, true},
      {"live-8d", 8, false},
      {"gone-fresh", 0, false},
      {"gone-8d", 8, false},
      {"live-future", -1, true},  // a clock skewed into the future is not old
  };
  TempDir data;
  for (const auto& c : cases) {
    stdfs::create_directories(data / (std::string("scratch/") + c.name));
    // The age is set after the folder is made, and nothing may be added to it afterwards, since a
    // new entry would renew its modification time.
    set_age_days(data / (std::string("scratch/") + c.name), c.age_days);
  }
  write_all(data / "scratch/plain-file", "left alone");
  sweep_scratch_dirs(data.path(), {"live-fresh", "live-6d", "live-8d", "live-future"});
  for (const auto& c : cases) {
    EXPECT_EQ(stdfs::exists(data / (std::string("scratch/") + c.name)), c.kept) << c.name;
  }
  EXPECT_EQ(read_all(data / "scratch/plain-file"), "left alone");
}

// An empty list means that no session is live, so even fresh folders go. Only folders are
// candidates; the plain file in the root stays.
TEST(SweepScratchDirs, EmptySessionListRemovesEveryFolder) {
  TempDir data;
  stdfs::create_directories(data / "scratch/a");
  stdfs::create_directories(data / "scratch/b/c");
  write_all(data / "scratch/file", "x");
  sweep_scratch_dirs(data.path(), {});
  EXPECT_FALSE(stdfs::exists(data / "scratch/a"));
  EXPECT_FALSE(stdfs::exists(data / "scratch/b"));
  EXPECT_TRUE(stdfs::exists(data / "scratch/file"));
}

TEST(SweepScratchDirs, NeverTouchesWhatLinksPointAt) {
  TempDir data, outside;
  write_all(outside / "keep.txt", "precious");
  stdfs::create_directories(outside / "tree/sub");
  write_all(outside / "tree/sub/keep2.txt", "also precious");
  stdfs::create_directories(data / "scratch/gone/inner");
  stdfs::create_symlink(outside / "keep.txt", data / "scratch/gone/link");
  stdfs::create_directory_symlink(outside / "tree", data / "scratch/gone/inner/dirlink");
  // A link standing in the root itself, named like a dead session.
  stdfs::create_directory_symlink(outside / "tree", data / "scratch/dead");
  sweep_scratch_dirs(data.path(), {"live"});
  EXPECT_FALSE(stdfs::exists(data / "scratch/gone"));
  // Tests the link itself and not its target, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(stdfs::is_symlink(data / "scratch/dead"));
  EXPECT_EQ(read_all(outside / "keep.txt"), "precious");
  EXPECT_EQ(read_all(outside / "tree/sub/keep2.txt"), "also precious");
}

TEST(SweepScratchDirs, MissingRootDoesNothingAndFailuresDoNotStopTheSweep) {
  TempDir data;
  {
    // The inner scope detaches this capture before the next one starts, so the second count begins
    // at zero.
    LogCapture log(kLogTarget);
    sweep_scratch_dirs(data.path(), {});
    EXPECT_TRUE(log.lines().empty());
  }
  stdfs::create_directories(data / "scratch/a");
  stdfs::create_directories(data / "scratch/b");
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::RemoveTree);
  LogCapture log(kLogTarget);
  sweep_scratch_dirs(data.path(), {}, faulty);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("scratch sweep failed")) << log.lines()[0];
  // One removal fails and the other still runs, leaving one folder. Which one remains depends on
  // the directory listing order, so the test adds up the two answers and names neither.
  EXPECT_EQ(stdfs::exists(data / "scratch/a") + stdfs::exists(data / "scratch/b"), 1);
}

}  // namespace
}  // namespace host::scratch
