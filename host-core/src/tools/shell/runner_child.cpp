#include "tools/shell/runner_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/process_tree.hpp"
#include "core/platform/tree_cgroup.hpp"
#include "tools/shell/os_error.hpp"
#include "tools/shell/runner_config.hpp"
#include "tools/shell/spawn_retry.hpp"

extern char** environ;

namespace host::tools::shell {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The line goes to standard error as the protocol has it, and to the failure channel,
// which is what makes the host believe it.
[[noreturn]] void exit_with_line(int failure_fd, const std::string& line) {
  write_all(2, line);
  if (failure_fd >= 0) write_all(failure_fd, line);
  std::_Exit(1);
}

[[noreturn]] void fail(int failure_fd, const std::string& message) {
  exit_with_line(failure_fd, "internal tool runner failed: " + message + "\n");
}

// Exactly n bytes of standard input; "early eof" when it ends before.
std::expected<std::string, std::string> read_exact(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(0, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(os_error_text(errno));
    if (r == 0) return std::unexpected("early eof");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

struct PreparedShell {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string workspace;
};

PreparedShell prepare(const ToolRunnerStartConfig& config) {
  PreparedShell p;
  p.argv_text.push_back(config.program);
  p.argv_text.insert(p.argv_text.end(), config.args.begin(), config.args.end());
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if ((config.scratch_dir && kv.starts_with("KIV_SCRATCH_DIR=")) || (config.env_path && kv.starts_with("PATH=")))
      continue;
    p.env_text.emplace_back(kv);
  }
  if (config.scratch_dir) p.env_text.push_back("KIV_SCRATCH_DIR=" + *config.scratch_dir);
  if (config.env_path) p.env_text.push_back("PATH=" + *config.env_path);
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.workspace = config.workspace;
  return p;
}

// One start of the shell: its errno when the start failed (fork, the working folder, exec).
std::expected<pid_t, int> start_shell(PreparedShell& shell) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t runner = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    // The shell dies with the runner, and so never outlives the host's hold on it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != runner) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0) err = errno;
    if (!err && ::chdir(shell.workspace.c_str()) != 0) err = errno;
    if (!err) ::execve(shell.argv[0], shell.argv.data(), shell.envp.data());
    if (!err) err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}


int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int parse_fd(std::string_view digits) {
  int fd = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  return ec == std::errc() && end == digits.data() + digits.size() && fd > 2 ? fd : -1;
}

// Holds the shell's tree until the host lets go: the shell's exit is reported at once, the
// tree ends when the control pipe closes (or at SIGTERM), or by itself when nothing is left.
[[noreturn]] void hold_tree(pid_t shell, int status_fd, int signals) {
  std::optional<int> shell_code;
  auto on_reaped = [&](pid_t pid, int status) {
    if (pid == shell) shell_code = exit_code_of(status);
  };
  auto report = [&] {
    if (status_fd < 0) return;
    const std::int32_t code = *shell_code;
    write_all(status_fd, std::string_view(reinterpret_cast<const char*>(&code), sizeof code));
    ::close(status_fd);
    status_fd = -1;
  };
  for (;;) {
    const bool left = platform::reap_ended_children(on_reaped);
    if (shell_code) {
      report();
      if (!left) std::_Exit(*shell_code);
    }
    // Only hang-ups count on the control pipe: bytes after the frame are never read.
    pollfd fds[2] = {{0, 0, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    bool stop = fds[0].revents & (POLLHUP | POLLERR | POLLNVAL);
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo != SIGCHLD) stop = true;
    }
    if (stop) {
      // In a cgroup of its own the tree ends at once; this is the route when the host that
      // made the group is gone.
      platform::end_own_tree_cgroup(std::chrono::seconds(2));
      platform::end_descendants(SIGKILL, std::chrono::milliseconds(0), on_reaped);
      std::_Exit(shell_code.value_or(1));
    }
  }
}

}  // namespace

bool is_runner_mode(int argc, char** argv, RunnerChannels& channels) {
  bool runner = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--internal-tool-runner") runner = true;
    if (arg.starts_with(kFailureFdArg)) channels.failure_fd = parse_fd(arg.substr(kFailureFdArg.size()));
    if (arg.starts_with(kStatusFdArg)) channels.status_fd = parse_fd(arg.substr(kStatusFdArg.size()));
  }
  return runner;
}

[[noreturn]] void run_shell_runner_child(RunnerChannels channels) {
  int failure_fd = channels.failure_fd;
  int status_fd = channels.status_fd;
  // Signals arrive as reads, so a stop never interrupts the bookkeeping half done; the shell
  // starts with an empty mask again.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  // The host's end closes the control pipe, which ends the tree. A runner its command
  // stopped would not see it: the host's death continues it.
  ::prctl(PR_SET_PDEATHSIG, SIGCONT);
  // Orphans of the shell's tree (setsid, double forks) come back here, not to init.
  platform::become_subreaper();
  if (failure_fd >= 0 && ::fcntl(failure_fd, F_SETFD, FD_CLOEXEC) != 0) failure_fd = -1;
  if (status_fd >= 0 && ::fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) status_fd = -1;

  auto header = read_exact(4);
  if (!header) fail(failure_fd, "failed to read shell runner config length: " + header.error());
  const auto n = frame_length(*header);
  if (n == 0 || n > kMaxRunnerPayload) fail(failure_fd, "shell runner config length is invalid");
  auto payload = read_exact(n);
  if (!payload) fail(failure_fd, "failed to read shell runner config payload: " + payload.error());
  auto config = decode_runner_config_frame(*header + *payload);
  if (!config) fail(failure_fd, config.error());

  const int signals = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);

  PreparedShell shell = prepare(*config);
  auto started = spawn_with_retry([&] { return start_shell(shell); });
  if (!started) {
    const std::string message = "shell runner spawn failed: " + os_error_text(started.error());
    if (is_resource_exhausted(started.error()))
      exit_with_line(failure_fd, std::string(kRunnerErrorPrefix) + "PROCESS_RESOURCE_EXHAUSTED\t" + message + "\n");
    fail(failure_fd, "TOOL_FAILED: " + message);
  }
  if (signals < 0) {
    const int err = errno;
    ::kill(*started, SIGKILL);
    fail(failure_fd, "shell runner failed while waiting for shell: " + os_error_text(err));
  }
  hold_tree(*started, status_fd, signals);
}

}  // namespace host::tools::shell
