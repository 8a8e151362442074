// Telling a child that waits on a FIFO from one that waits on anything else, with real
// processes: cat blocks in a FIFO's open or read as rg does on a file that became a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "tools/ripgrep/fifo_wait.hpp"

namespace host::tools::ripgrep_detail {
namespace {

using namespace std::chrono_literals;

pid_t start_sh(const std::string& dir, const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether the child comes to wait on a FIFO within `limit`.
bool comes_to_wait(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!waits_on_fifo(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FifoWait, AReaderOfAFifoIsSeenInItsOpenAndInItsRead) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
  const pid_t opening = start_sh(dir.path(), "exec cat f");
  EXPECT_TRUE(comes_to_wait(opening, 10s));
  // A writer that never writes: the open returns and the read waits.
  const int writer = ::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(comes_to_wait(opening, 10s));
  end(opening);
  ::close(writer);
}

TEST(FifoWait, OtherWaitsAreNot) {
  test::TempDir dir;
  test::write_all(dir / "plain", "x\n");
  const pid_t sleeping = start_sh(dir.path(), "exec sleep 30");
  const pid_t reading_file = start_sh(dir.path(), "exec tail -f plain");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waits_on_fifo(sleeping));
  EXPECT_FALSE(waits_on_fifo(reading_file));
  end(sleeping);
  end(reading_file);
  EXPECT_FALSE(waits_on_fifo(sleeping));  // gone
}

}  // namespace
}  // namespace host::tools::ripgrep_detail
