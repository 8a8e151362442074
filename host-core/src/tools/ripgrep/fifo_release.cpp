#include "tools/ripgrep/fifo_release.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace host::tools::ripgrep_detail {
namespace {

// An open the thread is waiting in: where its path is, in the child's memory, and what it is
// relative to.
struct PendingOpen {
  long dir = AT_FDCWD;
  unsigned long path = 0;
  long flags = 0;
};

std::string read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// From /proc/<pid>/task/<tid>/syscall: the call number and its arguments, in hex, while the
// thread is blocked in a call; "running" or -1 otherwise.
std::optional<PendingOpen> pending_open(const std::string& syscall_file) {
  const std::string text = read_small(syscall_file);
  const char* p = text.c_str();
  char* end = nullptr;
  const long nr = std::strtol(p, &end, 10);
  if (end == p) return std::nullopt;
  unsigned long args[3] = {};
  for (auto& a : args) {
    p = end;
    a = std::strtoul(p, &end, 16);
    if (end == p) return std::nullopt;
  }
  // The descriptor and the flags are ints: AT_FDCWD shows as 0xffffff9c.
  auto as_int = [](unsigned long v) { return static_cast<long>(static_cast<int>(static_cast<unsigned>(v))); };
  if (nr == SYS_openat) return PendingOpen{as_int(args[0]), args[1], as_int(args[2])};
#ifdef SYS_open
  if (nr == SYS_open) return PendingOpen{AT_FDCWD, args[0], as_int(args[1])};
#endif
  return std::nullopt;
}

// The path the child passed, read from its memory.
std::optional<std::string> child_string(pid_t pid, unsigned long address) {
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::pread(mem, out.data(), out.size(), static_cast<off_t>(address));
  ::close(mem);
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  const auto nul = out.find('\0');
  if (nul == std::string::npos || nul == 0) return std::nullopt;
  out.resize(nul);
  return out;
}

// The same path as the child sees it: a relative one through the child's working folder or
// the folder its descriptor names.
std::string as_seen_by(pid_t pid, const PendingOpen& call, const std::string& path) {
  if (path.starts_with('/')) return path;
  const std::string base = "/proc/" + std::to_string(pid);
  if (call.dir == AT_FDCWD) return base + "/cwd/" + path;
  return base + "/fd/" + std::to_string(call.dir) + "/" + path;
}

// Opens the FIFO at `path` for writing for a moment: a reader waiting in its open goes on.
bool release(const std::string& path) {
  const int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (at < 0) return false;
  struct stat st{};
  bool released = false;
  if (::fstat(at, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Through the descriptor: the file checked is the file opened.
    const int w = ::open(("/proc/self/fd/" + std::to_string(at)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) {
      ::close(w);
      released = true;
    }
  }
  ::close(at);
  return released;
}

}  // namespace

int release_fifo_opens(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (!dir) return 0;
  int released = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    auto call = pending_open(task + "/" + e->d_name + "/syscall");
    if (!call || (call->flags & O_ACCMODE) != O_RDONLY) continue;
    auto path = child_string(pid, call->path);
    if (path && release(as_seen_by(pid, *call, *path))) ++released;
  }
  ::closedir(dir);
  return released;
}

}  // namespace host::tools::ripgrep_detail
