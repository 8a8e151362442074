#include "tools/ripgrep/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace host::tools::ripgrep_detail {
namespace {

constexpr int kPipeBytes = 1 << 20;

}  // namespace

std::optional<SearchProcess> SearchProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                  const std::string& working_dir) {
  int fds[2];
  // Close-on-exec, so that programs other threads start never hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  shell::UniqueFd read_end(fds[0]);
  shell::UniqueFd write_end(fds[1]);
  // A pipe deeper than the default 64 KiB lets rg's threads write on while the host reads;
  // where the system refuses, the default stays.
  ::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  shell::UniqueFd report_read(report[0]);
  shell::UniqueFd report_write(report[1]);

  // Everything the child needs exists before it starts: it may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  // vfork: a host with a large heap would otherwise copy its page tables on every search. The
  // child shares the host's memory until it execs, so it only makes system calls, and no signal
  // handler of the host may run in it: signals stay blocked until its handlers are reset.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) != 0) continue;
      // A host that ignores SIGPIPE must not pass that on: rg ends on a closed pipe.
      if (sig == SIGPIPE || (now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL)) ::signal(sig, SIG_DFL);
    }
    // rg dies with the host: a search blocked for ever must not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = 0;
    if (in < 0 || quiet < 0 || ::dup2(in, 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(quiet, 2) < 0) err = errno;
    if (!err && ::chdir(working_dir.c_str()) != 0) err = errno;
    if (!err) ::execve(argv[0], argv.data(), environ);
    if (!err) err = errno;
    (void)!::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::nullopt;
  report_write.reset();
  write_end.reset();
  int err = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  SearchProcess started(pid, std::move(read_end));
  if (n == static_cast<ssize_t>(sizeof err)) return std::nullopt;  // reaped as it goes
  return started;
}

SearchProcess::~SearchProcess() {
  if (pid_ < 0) return;
  kill();
  wait();
}

void SearchProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> SearchProcess::wait() {
  out_.reset();
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace host::tools::ripgrep_detail
