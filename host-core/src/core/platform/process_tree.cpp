#include "core/platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace host::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPause = std::chrono::milliseconds(2);
// Walks in one round before what is held is killed anyway; the next round walks again.
constexpr int kWalksPerRound = 64;

struct Stat {
  char state = 0;
  pid_t ppid = -1;
  pid_t sid = -1;
  std::string comm;
};

// The fields of /proc/<pid>/stat this file needs; the name may hold blanks and parentheses,
// so the last ')' ends it.
std::optional<Stat> read_stat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* open = std::strchr(buf, '(');
  const char* close = std::strrchr(buf, ')');
  if (!open || !close || close < open) return std::nullopt;
  Stat st;
  st.comm.assign(open + 1, close);
  long ppid = -1, pgrp = -1, sid = -1;
  if (std::sscanf(close + 1, " %c %ld %ld %ld", &st.state, &ppid, &pgrp, &sid) != 4) return std::nullopt;
  st.ppid = static_cast<pid_t>(ppid);
  st.sid = static_cast<pid_t>(sid);
  return st;
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// One process, named by a pidfd where the system has them: the number of a process that ended
// may go to another, the pidfd never does.
class Held {
 public:
  // The process `pid` while it is a child of `parent` or of this process; none once it is not.
  static std::optional<Held> open(pid_t pid, pid_t parent) {
    Held h;
    h.pid_ = pid;
    h.fd_ = open_pidfd(pid);
    if (h.fd_ < 0 && errno != ENOSYS) return std::nullopt;
    // Read after the pidfd exists: a process that is still this child now is the one it names.
    auto st = read_stat(proc_path(pid, "stat"));
    if (!st || (st->ppid != parent && st->ppid != ::getpid())) return std::nullopt;
    h.stat_ = std::move(*st);
    return h;
  }
  Held(Held&& o) noexcept : pid_(o.pid_), fd_(std::exchange(o.fd_, -1)), stat_(std::move(o.stat_)) {}
  Held& operator=(Held&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(fd_, o.fd_);
    std::swap(stat_, o.stat_);
    return *this;
  }
  Held(const Held&) = delete;
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  const Stat& stat() const { return stat_; }
  int pidfd() const { return fd_; }

  // Exited: a zombie, or gone. It starts nothing any more.
  bool ended() const {
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    auto st = read_stat(proc_path(pid_, "stat"));
    return !st || st->state == 'Z' || st->state == 'X';
  }

  void signal(int sig) const {
    if (fd_ >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0);
    } else {
      ::kill(pid_, sig);
    }
  }

 private:
  Held() = default;
  pid_t pid_ = -1;
  int fd_ = -1;
  Stat stat_;
};

bool kernel_lists_children() {
  static const bool lists =
      ::access(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), R_OK) == 0;
  return lists;
}

void append_pids(const std::string& path, std::vector<pid_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(static_cast<pid_t>(v));
    p = end;
  }
}

// The children of processes as the kernel lists them per thread; where it keeps no such
// lists, from the parent link of every process, read once per walk.
class ChildLists {
 public:
  std::vector<pid_t> of(pid_t pid) {
    std::vector<pid_t> out;
    if (kernel_lists_children()) {
      const std::string task = proc_path(pid, "task");
      if (DIR* dir = ::opendir(task.c_str())) {
        while (dirent* e = ::readdir(dir))
          if (e->d_name[0] >= '1' && e->d_name[0] <= '9') append_pids(task + "/" + e->d_name + "/children", out);
        ::closedir(dir);
      }
      return out;
    }
    if (!parents_) scan();
    auto [first, last] = parents_->equal_range(pid);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  }

 private:
  void scan() {
    parents_.emplace();
    if (DIR* dir = ::opendir("/proc")) {
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (auto st = read_stat(proc_path(pid, "stat")); st && st->ppid > 0) parents_->emplace(st->ppid, pid);
      }
      ::closedir(dir);
    }
  }
  std::optional<std::unordered_multimap<pid_t, pid_t>> parents_;
};

using Accept = std::function<bool(const Held&)>;

// What one ending of a tree holds: every process met, stopped; the children of this process
// among them.
class Freeze {
 public:
  explicit Freeze(Accept accept) : accept_(std::move(accept)) {}

  // One walk from this process's children down. A process not held yet is held and stopped
  // before its children are read: once the stop is sent it can start no process that the read
  // would miss. Whether the walk met anyone new and alive.
  bool walk() {
    const pid_t self = ::getpid();
    ChildLists lists;
    bool found = false;
    tops_.clear();
    std::vector<std::pair<pid_t, pid_t>> todo;
    for (pid_t c : lists.of(self)) todo.emplace_back(c, self);
    std::unordered_set<pid_t> seen;
    while (!todo.empty()) {
      const auto [pid, parent] = todo.back();
      todo.pop_back();
      if (!seen.insert(pid).second) continue;
      auto it = held_.find(pid);
      // An ended process keeps its number only until it is reaped; then the number may name
      // another process, so it is looked at afresh.
      if (it != held_.end() && it->second.ended()) {
        held_.erase(it);
        it = held_.end();
      }
      if (it == held_.end()) {
        auto h = Held::open(pid, parent);
        if (!h) continue;
        if (parent == self && accept_ && !accept_(*h)) continue;
        if (!h->ended()) {
          h->signal(SIGSTOP);
          found = true;
        }
        it = held_.emplace(pid, std::move(*h)).first;
      }
      if (parent == self) tops_.push_back(pid);
      if (!it->second.ended())
        for (pid_t c : lists.of(pid)) todo.emplace_back(c, pid);
    }
    return found;
  }

  void kill_all() const {
    for (const auto& [pid, h] : held_) h.signal(SIGKILL);
  }

  // Waits up to `slice` for one of the children of this process to end.
  void wait_for_tops(std::chrono::milliseconds slice) const {
    std::vector<pollfd> fds;
    for (pid_t top : tops_) {
      auto it = held_.find(top);
      if (it != held_.end() && it->second.pidfd() >= 0) fds.push_back({it->second.pidfd(), POLLIN, 0});
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(kPause);
      return;
    }
    (void)::poll(fds.data(), fds.size(), static_cast<int>(slice.count()));
  }

  // Lets go of the processes that ended.
  void forget_ended() {
    for (auto it = held_.begin(); it != held_.end();) it = it->second.ended() ? held_.erase(it) : std::next(it);
  }

  const std::vector<pid_t>& tops() const { return tops_; }

 private:
  Accept accept_;
  std::map<pid_t, Held> held_;
  std::vector<pid_t> tops_;
};

// The ending holds one descriptor per process; a large tree must not run out of them.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Stops, kills and reaps what `reap` reaps, round after round, until a walk meets no child of
// this process that `accept` takes, or the deadline passes.
void end_trees(const Accept& accept, const std::function<void(const Freeze&)>& reap, Clock::time_point deadline) {
  Freeze freeze(accept);
  for (;;) {
    for (int i = 0; i < kWalksPerRound && freeze.walk(); ++i) {
    }
    if (freeze.tops().empty()) return;
    freeze.kill_all();
    freeze.wait_for_tops(std::chrono::milliseconds(20));
    reap(freeze);
    freeze.forget_ended();
    if (Clock::now() >= deadline) return;
  }
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> program_of(pid_t pid) {
  struct stat st{};
  if (::stat(proc_path(pid, "exe").c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A runner or keeper of this program: it leads its own session, and runs this program (a
// zombie no longer has a program, only its name).
bool is_own_session_leader(const Held& h, const std::optional<FileId>& own, const std::string& own_name) {
  if (h.stat().sid != h.pid()) return false;
  if (auto program = program_of(h.pid())) return own && *program == *own;
  return h.stat().comm == own_name;
}

std::mutex& adopted_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

bool reap_ended_children(const OnReaped& on_reaped) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (on_reaped) on_reaped(pid, status);
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid == 0;  // 0: children left, none ended; ECHILD: none left
  }
}

void end_descendants(int first, std::chrono::milliseconds grace, const OnReaped& on_reaped) {
  raise_descriptor_limit();
  if (first != SIGKILL) {
    ChildLists lists;
    std::unordered_set<pid_t> seen;
    // A process's children are read before it is signalled: one that dies of the signal takes
    // its list with it, and its children, passed up to this process, would be missed. A second
    // pass finds those that were passed up all the same.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<pid_t> todo = lists.of(::getpid());
      while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (!seen.insert(pid).second) continue;
        for (pid_t c : lists.of(pid)) todo.push_back(c);
        ::kill(pid, first);
      }
    }
    const auto deadline = Clock::now() + grace;
    while (reap_ended_children(on_reaped) && Clock::now() < deadline) std::this_thread::sleep_for(kPause);
  }
  // Everything below is this process's own: whatever ended is reaped, the shell's status too.
  end_trees(nullptr, [&](const Freeze&) { reap_ended_children(on_reaped); }, Clock::time_point::max());
  while (reap_ended_children(on_reaped)) std::this_thread::sleep_for(kPause);
}

void end_adopted_orphans(std::chrono::milliseconds limit) {
  std::lock_guard lock(adopted_lock());
  const pid_t own_sid = ::getsid(0);
  const auto own = program_of(::getpid());
  const auto own_stat = read_stat("/proc/self/stat");
  const std::string own_name = own_stat ? own_stat->comm : std::string();
  auto accept = [&](const Held& h) {
    return h.stat().sid != own_sid && !is_own_session_leader(h, own, own_name);
  };
  // Only the adopted are reaped, each by its own id: the other children belong to those that
  // started them.
  auto reap = [](const Freeze& f) {
    for (pid_t top : f.tops()) {
      int status = 0;
      while (::waitpid(top, &status, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  };
  end_trees(accept, reap, Clock::now() + limit);
}

}  // namespace host::platform
