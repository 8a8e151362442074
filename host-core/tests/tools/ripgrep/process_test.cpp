#include "tools/ripgrep/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace host::tools::ripgrep_detail {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The status line's hexadecimal signal set.
unsigned long long signal_set(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + key.size() + 2), nullptr, 16);
}

// The program starts with the signals a fresh process has, whatever the host ignores or
// blocks: an ignored SIGPIPE would keep rg writing into a closed pipe.
TEST(SearchProcess, TheProgramStartsWithNoSignalIgnoredOrBlocked) {
  struct sigaction ignore {}, before_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);
  sigset_t usr1, before_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before_mask), 0);

  auto process = SearchProcess::start("/bin/cat", {"/proc/self/status"}, "/");
  ASSERT_TRUE(process);
  const std::string status = read_all(process->out_fd());
  EXPECT_EQ(process->wait(), 0);

  // The host's own settings are back as they were.
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_TRUE(sigismember(&now, SIGUSR1));
  struct sigaction pipe_now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_now), 0);
  EXPECT_EQ(pipe_now.sa_handler, SIG_IGN);
  ::sigaction(SIGPIPE, &before_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);

  EXPECT_EQ(signal_set(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(signal_set(status, "SigBlk"), 0u) << status;
}

TEST(SearchProcess, ItRunsInTheGivenFolderAndAMissingProgramIsNotStarted) {
  auto process = SearchProcess::start("/bin/pwd", {}, "/usr");
  ASSERT_TRUE(process);
  EXPECT_EQ(read_all(process->out_fd()), "/usr\n");
  EXPECT_EQ(process->wait(), 0);
  EXPECT_FALSE(SearchProcess::start("/no/such/program", {}, "/"));
  EXPECT_FALSE(SearchProcess::start("/bin/pwd", {}, "/no/such/folder"));
}

}  // namespace
}  // namespace host::tools::ripgrep_detail
