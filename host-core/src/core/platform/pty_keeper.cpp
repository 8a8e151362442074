#include "core/platform/pty_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "core/platform/process_tree.hpp"

namespace host::platform {
namespace {

// What is left when the terminal ends gets a hang-up, as a closed console gives, and is
// killed when it is still there after this.
constexpr auto kHangupGrace = std::chrono::milliseconds(500);

// Keys typed at the terminal signal its foreground group, which the keeper shares with a
// command that does no job control; they are for the command, not the keeper.
constexpr int kTerminalSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

[[noreturn]] void start_command(char** command, const sigset_t& held) {
  for (int sig : kTerminalSignals) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ::sigprocmask(SIG_UNBLOCK, &held, nullptr);
  ::execvp(command[0], command);
  const int err = errno;
  (void)!::write(kKeeperReportFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

[[noreturn]] void run_pty_keeper(char** command) {
  ::fcntl(kKeeperReportFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kKeeperLifeFd, F_SETFD, FD_CLOEXEC);
  for (int sig : kTerminalSignals) ::signal(sig, SIG_IGN);
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  const int signals = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);
  become_subreaper();

  const pid_t child = ::fork();
  if (child == 0) start_command(command, held);
  if (child < 0) {
    const int err = errno;
    (void)!::write(kKeeperReportFd, &err, sizeof err);
    std::_Exit(127);
  }
  ::close(kKeeperReportFd);

  std::optional<int> code;
  auto on_reaped = [&](pid_t pid, int status) {
    if (pid == child) code = exit_code_of(status);
  };
  for (;;) {
    reap_ended_children(on_reaped);
    bool stop = code.has_value();
    if (!stop) {
      // The life pipe is never written: only its hang-up counts.
      pollfd fds[2] = {{kKeeperLifeFd, 0, 0}, {signals, POLLIN, 0}};
      if (::poll(fds, signals >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) stop = true;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) stop = true;
      signalfd_siginfo info{};
      while (signals >= 0 && ::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo != SIGCHLD) stop = true;
    }
    if (stop) {
      end_descendants(SIGHUP, kHangupGrace, on_reaped);
      std::_Exit(code.value_or(1));
    }
  }
}

}  // namespace host::platform
