/*
 * Opens a pseudo terminal, starts a command on its terminal side and gives the host the reads,
 * writes and waits to run it. open_pty makes both ends; spawn_on_pty forks, run_child turns the
 * fork into the keeper, and the keeper starts the command. Two pipes link host and keeper: one
 * reports a failed start, the other ends the terminal when its host end closes. A thread can then
 * poll the master together with a wake descriptor, and at the end calls wait_child_exit before
 * reap_child.
 */
#include "core/platform/pty.hpp"

#include "core/platform/pty_keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host::platform {
namespace {

// Callers pass errno on at once or from a saved copy, since a later system call may overwrite it.
std::string sys_error(int err) { return std::strerror(err); }

// In the child between fork and exec: only async-signal-safe calls, then a report on failure.
// The keeper gets the report pipe and the life pipe on its fixed descriptors.
[[noreturn]] void run_child(int child_fd, int report_fd, int life_fd, const PtyCommand& command, char* const* argv,
                            char* const* envp) {
  // Holds report_fd by reference, so each move of the pipe below also moves where a failure is
  // written.
  auto fail = [&report_fd](int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  // A terminal can become the controlling one only for a session leader that has none yet, so
  // setsid comes before TIOCSCTTY.
  if (::setsid() < 0) fail(errno);
  if (::ioctl(child_fd, TIOCSCTTY, 0) < 0) fail(errno);
  // Out of the way of the descriptors they are going to, first.
  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
  // Were the report pipe on 4, putting the life pipe on kKeeperLifeFd (4) would close it; from 10
  // up, neither 0 to 2 nor 3 and 4 can hit them.
  life_fd = ::fcntl(life_fd, F_DUPFD_CLOEXEC, 10);
  if (report_fd < 0 || life_fd < 0) ::_exit(127);
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(child_fd, fd) < 0) fail(errno);
  if (child_fd > 2) ::close(child_fd);
  if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) < 0) fail(errno);
  ::signal(SIGPIPE, SIG_DFL);
  // The signal mask and ignored signals outlive execve, so what the host's thread blocked would
  // otherwise reach the keeper.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 copies lack close-on-exec, so 3 and 4 pass into the keeper while the copies from 10 up
  // close at execve.
  if (::dup2(life_fd, kKeeperLifeFd) < 0 || ::dup2(report_fd, kKeeperReportFd) < 0) fail(errno);
  report_fd = kKeeperReportFd;
  ::execve(argv[0], argv, envp);
  fail(errno);
  ::_exit(127);  // fail() never returns; this tells the compiler so
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// O_NOCTTY on both ends keeps the host from taking the new terminal as its own controlling
// terminal.
PtyResult<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(sys_error(errno));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) return std::unexpected(sys_error(errno));
  char name[128];
  // ptsname_r hands back the error number itself, so errno is not read here.
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return std::unexpected(sys_error(err));
  Fd child(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!child) return std::unexpected(sys_error(errno));
  // Sized before anything runs on it, so the command's first look at the window finds the asked
  // rows and columns.
  if (auto sized = resize_pty(master.get(), rows, cols); !sized) return std::unexpected(sized.error());
  return PtyPair{std::move(master), std::move(child)};
}

// Returns once the command itself runs or has failed to start. The report pipe's write end passes
// from the child to the keeper and to the command's fork, and closes at the last exec: read then
// gives 0 bytes for success, or an errno from whichever step failed.
PtyResult<PtyChild> spawn_on_pty(const PtyPair& pty, const PtyCommand& command) {
  // Everything the child needs is built before fork: it may not allocate afterwards.
  std::vector<std::string> words{command.keeper, std::string(kPtyKeeperArg), command.program};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers lead into words, which must not change any more: growing it could move the
  // strings. For ls with -l, argv is keeper, kPtyKeeperArg, ls, -l, null.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The host's environment with the command's variables set on top, for the child alone.
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The '=' must follow the name directly: setting PATH drops PATH=/bin but leaves PATHEXT=x.
    for (const auto& [name, value] : command.env)
      replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return std::unexpected(sys_error(errno));
  int life[2];
  if (::pipe2(life, O_CLOEXEC) < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(sys_error(err));
  }
  // The host's end of the life pipe. Close-on-exec matters here: a keeper that inherited this end
  // would hold its own pipe open and miss the hang-up.
  Fd life_end(life[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    run_child(pty.child.get(), report[1], life[0], command, argv.data(), envp.data());
  }
  // Saved before the closes, which may change errno. The host must drop its own write end of the
  // report pipe, or the read below would not see the end.
  const int fork_errno = errno;
  ::close(report[1]);
  ::close(life[0]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(sys_error(fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  do got = ::read(report[0], &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof child_errno) {
    // The keeper may already run when the command's exec fails; the hang-up ends it, and waitpid
    // then leaves no zombie.
    life_end = Fd();
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(sys_error(child_errno));
  }
  return PtyChild{pid, std::move(life_end)};
}

PtyResult<std::string> own_program() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(sys_error(errno));
  // readlink adds no terminating null, so the length comes from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

PtyResult<void> resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) < 0) return std::unexpected(sys_error(errno));
  return {};
}

PtyResult<Fd> duplicate(int master) {
  // From 3 up, so the copy cannot land on a standard descriptor that happens to be closed.
  Fd fd(::fcntl(master, F_DUPFD_CLOEXEC, 3));
  if (!fd) return std::unexpected(sys_error(errno));
  return fd;
}

// Meant for a descriptor that waits: on a full non-blocking one EAGAIN comes back as an error,
// when some bytes may already be written.
PtyResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

PtyResult<void> set_nonblocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(sys_error(errno));
  return {};
}

// One successful write at most: of 10 bytes the pty may take 4, and the caller keeps the other 6
// for later.
PtyResult<std::size_t> write_ready(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(sys_error(errno));
  }
}

PtyResult<Fd> make_wake() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(sys_error(errno));
  return fd;
}

void signal_wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);  // a full counter is signalled already
}

void clear_wake(int fd) {
  // One read takes the whole counter: after three signals it gets 3 and leaves 0. When nothing was
  // signalled it returns at once, as the descriptor is non-blocking.
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

ReadOutcome read_pty(int master, char* buffer, std::size_t size) {
  const ssize_t n = ::read(master, buffer, size);
  if (n > 0) return {ReadKind::data, static_cast<std::size_t>(n), {}};
  if (n == 0) return {ReadKind::end, 0, {}};
  // Handed to the caller instead of retried, so its loop can look at other work first.
  if (errno == EINTR) return {ReadKind::interrupted, 0, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadKind::not_ready, 0, {}};
  if (errno == EIO) return {ReadKind::end, 0, {}};
  return {ReadKind::failed, 0, sys_error(errno)};
}

bool wait_child_exit(pid_t pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  // False when waitid fails, for instance because the child was already reaped.
  return r == 0;
}

std::optional<std::uint32_t> reap_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // SIGKILL (9) gives 137. This is for a keeper that was itself killed: a command's signal is
  // already turned into such a code by the keeper, which then exits normally.
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return std::nullopt;
}

}  // namespace host::platform
