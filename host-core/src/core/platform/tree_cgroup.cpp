#include "core/platform/tree_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace host::platform {
namespace {

using Clock = std::chrono::steady_clock;

// mountinfo writes blanks and a few other bytes of a path as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the cgroup v2 hierarchy is mounted, and the root of the hierarchy that mount shows.
std::optional<std::pair<std::string, std::string>> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, device, root, point;
    head >> id >> parent >> device >> root >> point;
    return std::make_pair(unescape(point), unescape(root));
  }
  return std::nullopt;
}

// This process's cgroup v2 folder.
std::optional<std::string> own_cgroup_dir() {
  auto mount = cgroup2_mount();
  if (!mount) return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("0::")) continue;
    std::string path = line.substr(3);
    const auto& [point, root] = *mount;
    if (root != "/") {
      if (!path.starts_with(root)) return std::nullopt;
      path = path.substr(root.size());
    }
    if (path == "/") path.clear();
    return point + path;
  }
  return std::nullopt;
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do n = ::write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

bool populated(const std::string& dir) {
  std::ifstream in(dir + "/cgroup.events");
  if (!in) return false;
  for (std::string key, value; in >> key >> value;)
    if (key == "populated") return value != "0";
  return false;
}

void kill_and_remove(const std::string& dir, std::chrono::milliseconds limit) {
  write_text(dir + "/cgroup.kill", "1");
  const auto deadline = Clock::now() + limit;
  while (populated(dir) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::rmdir(dir.c_str());
}

std::atomic<unsigned> next_number{0};

}  // namespace

std::optional<TreeCgroup> TreeCgroup::create() {
  auto own = own_cgroup_dir();
  if (!own) return std::nullopt;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string dir = *own + "/" + std::string(kTreeCgroupPrefix) + std::to_string(::getpid()) + "-" +
                      std::to_string(next_number.fetch_add(1));
    if (::mkdir(dir.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // cgroup.kill came with Linux 5.14; without it the group could not end its tree at once.
    if (::access((dir + "/cgroup.kill").c_str(), W_OK) != 0 || ::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
      ::rmdir(dir.c_str());
      return std::nullopt;
    }
    return TreeCgroup(std::move(dir));
  }
  return std::nullopt;
}

TreeCgroup::~TreeCgroup() {
  if (!path_.empty()) remove(std::chrono::milliseconds(2000));
}

bool TreeCgroup::add(pid_t pid) const { return write_text(path_ + "/cgroup.procs", std::to_string(pid)); }

bool TreeCgroup::kill() const {
  if (path_.empty()) return false;
  // The runner removes its own group once its tree has ended, and only an empty group can be
  // removed: a group that is gone held nobody.
  return write_text(path_ + "/cgroup.kill", "1") || errno == ENOENT;
}

void TreeCgroup::remove(std::chrono::milliseconds limit) {
  if (path_.empty()) return;
  kill_and_remove(path_, limit);
  path_.clear();
}

bool end_own_tree_cgroup(std::chrono::milliseconds limit) {
  auto own = own_cgroup_dir();
  if (!own) return false;
  const auto slash = own->rfind('/');
  if (slash == std::string::npos || !std::string_view(*own).substr(slash + 1).starts_with(kTreeCgroupPrefix))
    return false;
  // Out first: the kill would end this process too, and the folder must still be removed.
  if (!write_text(own->substr(0, slash) + "/cgroup.procs", std::to_string(::getpid()))) {
    write_text(*own + "/cgroup.kill", "1");
    return true;
  }
  kill_and_remove(*own, limit);
  return true;
}

}  // namespace host::platform
