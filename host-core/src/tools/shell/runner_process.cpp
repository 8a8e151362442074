#include "tools/shell/runner_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tools/shell/os_error.hpp"
#include "tools/shell/runner_child.hpp"
#include "tools/shell/spawn_retry.hpp"

extern char** environ;

namespace host::tools::shell {
namespace {

// The runner's failure and status channels sit on these descriptors in the runner.
constexpr int kFailureFd = 3;
constexpr int kStatusFd = 4;
constexpr int kRunnerExitWaitMs = 2000;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
};

std::expected<RunnerProcess, int> spawn_once(const std::string& executable) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto failure = make_pipe();
  auto status = make_pipe();
  for (auto* p : {&in, &out, &err, &failure, &status})
    if (!*p) return std::unexpected(p->error());

  SpawnAttrs s;
  // A process group of its own, led by the runner: the kill group of the run.
  ::posix_spawnattr_setpgroup(&s.attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The host ignores SIGPIPE; the shell's pipelines must not inherit that.
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &defaults);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawn_file_actions_adddup2(&s.actions, in->read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&s.actions, out->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&s.actions, err->write.get(), 2);
  ::posix_spawn_file_actions_adddup2(&s.actions, failure->write.get(), kFailureFd);
  ::posix_spawn_file_actions_adddup2(&s.actions, status->write.get(), kStatusFd);

  std::string fd_arg = std::string(kFailureFdArg) + std::to_string(kFailureFd);
  std::string status_arg = std::string(kStatusFdArg) + std::to_string(kStatusFd);
  std::string mode = "--internal-tool-runner";
  std::string program = executable;
  char* argv[] = {program.data(), mode.data(), fd_arg.data(), status_arg.data(), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, executable.c_str(), &s.actions, &s.attr, argv, environ); rc != 0)
    return std::unexpected(rc);

  RunnerProcess p;
  p.pid = pid;
  p.control = std::move(in->write);
  p.out = std::move(out->read);
  p.err = std::move(err->read);
  p.failure = std::move(failure->read);
  p.status = std::move(status->read);
  return p;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RunnerProcess::~RunnerProcess() {
  if (pid <= 0) return;
  // The runner ends the tree it holds; killing it outright would set that tree free.
  terminate_group();
  if (!wait_ended(kRunnerExitWaitMs)) kill_group();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string RunnerProcess::terminate_group() {
  if (pid <= 0) return "shell runner process ownership is unavailable";
  control.reset();
  if (::kill(pid, SIGTERM) == 0 || errno == ESRCH) return {};
  return "terminating the shell runner failed: " + os_error_text(errno);
}

std::string RunnerProcess::kill_group() const {
  if (pid <= 0) return "shell runner process ownership is unavailable";
  if (::kill(-pid, SIGKILL) == 0 || errno == ESRCH) return {};
  return "terminating the shell runner's process group failed: " + os_error_text(errno);
}

bool RunnerProcess::wait_ended(int ms) const {
  if (!pidfd) return false;
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::expected<RunnerExit, std::string> RunnerProcess::exit_status() const {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  if (info.si_code == CLD_EXITED) return RunnerExit{info.si_status};
  return RunnerExit{128 + info.si_status};
}

std::expected<RunnerProcess, hashline::ToolError> spawn_runner(const std::string& executable) {
  auto started = spawn_with_retry([&] { return spawn_once(executable); });
  if (!started) {
    return std::unexpected(hashline::ToolError{is_resource_exhausted(started.error()) ? "PROCESS_RESOURCE_EXHAUSTED"
                                                                                      : "TOOL_FAILED",
                                               "shell runner spawn failed: " + os_error_text(started.error())});
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    // Dropping the process kills and reaps it.
    return std::unexpected(
        hashline::ToolError{"TOOL_FAILED", "shell runner process ownership failed: " + os_error_text(e)});
  }
  started->pidfd = UniqueFd(pidfd);
  return std::move(*started);
}

std::expected<std::string, std::string> own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(os_error_text(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace host::tools::shell
