#include "tools/shell/runner_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "core/platform/process_tree.hpp"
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
// How long the end of a run spends on what the runner let go of, at most.
constexpr auto kLeftoverLimit = std::chrono::seconds(2);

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
  // A session and process group of its own, led by the runner: the kill group of the run.
  // No process of its tree can then join a group of the host's session.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The host ignores SIGPIPE; the shell's pipelines must not inherit that.
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &defaults);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  finish();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string RunnerProcess::terminate_group() {
  if (pid <= 0) return "shell runner process ownership is unavailable";
  control.reset();
  std::string failure;
  if (cgroup && !cgroup->kill()) failure = "terminating the shell runner's cgroup failed: " + os_error_text(errno);
  // A runner its own command stopped would never see the control pipe close.
  ::kill(pid, SIGCONT);
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH && failure.empty())
    failure = "terminating the shell runner failed: " + os_error_text(errno);
  return failure;
}

std::string RunnerProcess::kill_group() const {
  if (pid <= 0) return "shell runner process ownership is unavailable";
  std::string failure;
  if (cgroup && !cgroup->kill()) failure = "terminating the shell runner's cgroup failed: " + os_error_text(errno);
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH && failure.empty())
    failure = "terminating the shell runner's process group failed: " + os_error_text(errno);
  return failure;
}

void RunnerProcess::finish() {
  if (pid <= 0 || finished_) return;
  finished_ = true;
  if (!wait_ended(0)) {
    terminate_group();
    if (!wait_ended(kRunnerExitWaitMs)) kill_group();
    while (!wait_ended(-1)) {
    }
  }
  // The runner may have ended without ending its tree (its command killed it): what stayed in
  // its group, and what its death set free, ends now.
  kill_group();
  platform::end_adopted_orphans(kLeftoverLimit);
  if (cgroup) {
    cgroup->remove(std::chrono::duration_cast<std::chrono::milliseconds>(kLeftoverLimit));
    cgroup.reset();
  }
}

bool RunnerProcess::wait_ended(int ms) const {
  if (!pidfd) {
    // Only before ownership was set up: the wait then takes as long as the runner does.
    siginfo_t info{};
    info.si_pid = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (ms == 0 ? WNOHANG : 0)) < 0)
      if (errno != EINTR) return true;
    return info.si_pid == pid;
  }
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
  // Before the runner reads its frame, so the shell starts inside the group.
  if (auto group = platform::TreeCgroup::create(); group && group->add(started->pid)) started->cgroup.emplace(std::move(*group));
  return std::move(*started);
}

std::expected<std::string, std::string> own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(os_error_text(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace host::tools::shell
