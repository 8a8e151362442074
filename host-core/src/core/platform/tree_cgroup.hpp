#pragma once
// A control group of its own for one process tree, made below the cgroup this process is in
// where the machine lets this user do so (a delegated cgroup v2, as a desktop session's user
// manager gives its apps, or any cgroup v2 for root). Everything in it ends at once through
// cgroup.kill, whatever its parentage and however fast it forks: a process cannot leave the
// group by setsid, by losing its parents or by changing its id. Where the machine offers none,
// the process tree route (process_tree.hpp) holds the tree alone.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host::platform {

// The first part of every such group's folder name: a runner finds by it that it is in one.
inline constexpr std::string_view kTreeCgroupPrefix = "yorl-work-run-";

class TreeCgroup {
 public:
  // A new, empty group; none where the machine offers no cgroup v2 this process may write
  // below, or one without cgroup.kill.
  static std::optional<TreeCgroup> create();
  TreeCgroup(TreeCgroup&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TreeCgroup& operator=(TreeCgroup&&) = delete;
  // Kills what is left and removes the folder.
  ~TreeCgroup();

  const std::string& path() const { return path_; }
  // Moves the process into the group; false when the system refuses.
  bool add(pid_t pid) const;
  // Every process in the group gets SIGKILL, at once; a group already removed held nobody.
  bool kill() const;
  // Kills what is left, waits up to `limit` for the group to empty, and removes its folder.
  void remove(std::chrono::milliseconds limit);

 private:
  explicit TreeCgroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// From inside a tree's group (the runner, once the host that made the group is gone): this
// process moves up into the group's parent, the rest of the group is killed, and the folder is
// removed once empty. False when this process is in no such group.
bool end_own_tree_cgroup(std::chrono::milliseconds limit);

}  // namespace host::platform
