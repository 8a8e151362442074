#pragma once
// A pipe whose write end every process of a test's tree holds (as descriptor 9, inherited by
// each child): its read end meets the end of the pipe exactly when the last holder is gone,
// however fast the tree changes its ids, where a look at the process list can miss a process
// that is between two ids. The tree may write 'r' bytes into it to say it is ready. A tree
// that runs beyond the test's reach (in the host) opens a FIFO for writing instead. Whatever
// still holds it when the test ends is stopped and killed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace host::test {

class LifePipe {
 public:
  LifePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      struct stat st{};
      ::fstat(read_, &st);
      inode_ = "pipe:[" + std::to_string(st.st_ino) + "]";
    }
  }
  // A FIFO at `path`, which the tree opens itself (`9>path`).
  explicit LifePipe(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    read_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    char real[4096];
    inode_ = ::realpath(path.c_str(), real) ? real : path;
  }
  ~LifePipe() {
    close_write();
    kill_holders();
    if (read_ >= 0) ::close(read_);
  }
  LifePipe(const LifePipe&) = delete;
  LifePipe& operator=(const LifePipe&) = delete;

  int write_end() const { return write_; }
  // The test's own copy: closed once the tree has its copies.
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // Whether `n` ready bytes came within `limit`.
  bool wait_ready(int n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ready_ < n) {
      if (!wait_readable(deadline)) return false;
      char buf[64];
      const ssize_t got = ::read(read_, buf, sizeof buf);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got; ++i) ready_ += buf[i] == 'r';
    }
    return true;
  }

  // Whether every holder of the write end is gone within `limit`.
  bool all_gone(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!wait_readable(deadline)) return false;
      char buf[64];
      const ssize_t got = ::read(read_, buf, sizeof buf);
      if (got == 0) return true;
      if (got < 0 && errno != EAGAIN) return false;
    }
  }

  // The processes holding the write end now, found through their descriptors.
  std::set<pid_t> holders() const {
    std::set<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid == ::getpid()) continue;
      const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      while (dirent* f = ::readdir(fds)) {
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == inode_) {
          out.insert(pid);
          break;
        }
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    return out;
  }

  // Stops every holder it finds until a look finds none running, then kills them all.
  void kill_holders() const {
    for (int round = 0; round < 200; ++round) {
      const auto found = holders();
      if (found.empty()) return;
      for (pid_t pid : found) ::kill(pid, SIGSTOP);
      for (pid_t pid : found) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{read_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  int read_ = -1;
  int write_ = -1;
  int ready_ = 0;
  std::string inode_;
};

// Shell text of a process that forks and lets its parent exit, for ever, writing one ready
// byte once it has changed its id `hops` times; with `leave_session` each new process also
// leaves the session of the last. A pause between two forks keeps the ids its dead parents
// hold (until someone reaps them) from filling the machine's table.
inline std::string hopper(int hops, bool leave_session, const std::string& name, double pause_s = 0) {
  return "perl -e 'use POSIX; $0 = \"" + name + "\"; open(my $l, \">&=\", 9) or die; my $n = 0; " +
         "while (1) { my $p = fork; exit if $p; next unless defined $p; " + (leave_session ? "POSIX::setsid(); " : "") +
         (pause_s > 0 ? "select(undef, undef, undef, " + std::to_string(pause_s) + "); " : "") +
         "syswrite($l, \"r\") if ++$n == " + std::to_string(hops) + "; }'";
}

}  // namespace host::test
