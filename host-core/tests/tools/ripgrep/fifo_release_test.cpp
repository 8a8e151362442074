// Releasing a child that waits in an open of a FIFO, with real processes: cat blocks in the
// open as rg does when a listed file has turned into a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "tools/ripgrep/fifo_release.hpp"
#include "support/wait_exit.hpp"

namespace host::tools::ripgrep_detail {
namespace {

using namespace std::chrono_literals;
using test::wait_exit;

// A child running `command` with sh in `dir`, its output in `dir`/out.
pid_t start_sh(const std::string& dir, const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether the child is waiting in a call, as a blocked open is.
bool waits_in_call(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  in >> first;
  return !first.empty() && first != "running" && first != "-1";
}

// Waits until `pid` sits in the open; false after `limit`.
bool settle(pid_t pid, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!waits_in_call(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  // The shell's own calls come first; the open of the FIFO is the one that stays.
  std::this_thread::sleep_for(100ms);
  return waits_in_call(pid);
}

TEST(FifoRelease, AReaderWaitingInTheOpenGoesOnAndReadsNothing) {
  struct Case {
    const char* name;
    const char* command;
  } cases[] = {
      {"absolute path", "exec cat \"$PWD/f\""},
      {"relative to the working folder", "exec cat f"},
      {"in a subfolder, relative", "cd sub && exec cat g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "sub/g").c_str(), 0600), 0);
    const pid_t cat = start_sh(dir.path(), c.command);
    ASSERT_TRUE(settle(cat));
    EXPECT_EQ(release_fifo_opens(cat), 1);
    EXPECT_EQ(wait_exit(cat, 5s), 0);
    EXPECT_EQ(test::read_all(dir / "out"), "");
  }
}

// What a waiting open leads to now decides: a regular file put in the FIFO's place is never
// opened for writing, and a writer waiting for a reader is left alone.
TEST(FifoRelease, NothingButAFifoWithAWaitingReaderIsTouched) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
  const pid_t reader = start_sh(dir.path(), "exec cat f");
  ASSERT_TRUE(settle(reader));
  test::write_all(dir / "swap", "keep\n");
  std::filesystem::rename(dir / "swap", dir / "f");
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "f").c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_MODIFY), 0);
  EXPECT_EQ(release_fifo_opens(reader), 0);
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the regular file was opened";
  ::close(watch);
  EXPECT_EQ(test::read_all(dir / "f"), "keep\n");
  EXPECT_TRUE(waits_in_call(reader));
  ::kill(reader, SIGKILL);
  wait_exit(reader, 5s);

  ASSERT_EQ(::mkfifo((dir / "w").c_str(), 0600), 0);
  const pid_t writer = start_sh(dir.path(), "echo x > w");
  ASSERT_TRUE(settle(writer));
  EXPECT_EQ(release_fifo_opens(writer), 0);
  EXPECT_TRUE(waits_in_call(writer));
  ::kill(writer, SIGKILL);
  wait_exit(writer, 5s);
}

}  // namespace
}  // namespace host::tools::ripgrep_detail
