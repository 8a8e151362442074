#include "core/platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

namespace host::platform {
namespace {

constexpr auto kPause = std::chrono::milliseconds(2);

// The parent id of a process from /proc/<pid>/stat (the field after the state, behind the name).
pid_t parent_of(const char* pid) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The name may hold blanks and parentheses; the last ')' ends it.
  char* close = nullptr;
  for (char* p = buf; *p; ++p)
    if (*p == ')') close = p;
  if (!close) return -1;
  char state = 0;
  long ppid = -1;
  if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return static_cast<pid_t>(ppid);
}

}  // namespace

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

std::vector<pid_t> descendants() {
  std::unordered_multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const pid_t ppid = parent_of(e->d_name);
      if (ppid > 0) children.emplace(ppid, static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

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
  if (first != SIGKILL) {
    for (pid_t pid : descendants()) ::kill(pid, first);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (reap_ended_children(on_reaped) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPause);
  }
  // A process forked just before the kill is missed by one scan and caught by the next: it
  // comes back to us as an orphan, so there is always a child until the tree is empty.
  while (reap_ended_children(on_reaped)) {
    for (pid_t pid : descendants()) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace host::platform
