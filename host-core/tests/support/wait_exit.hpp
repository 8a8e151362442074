#pragma once
// Waits for a forked test child, so a child that hangs fails its test instead of the run.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace host::test {

// The exit code of child `pid` (128 + the signal when one ended it), or -1 when it did not
// end within `limit` (it is killed then).
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace host::test
