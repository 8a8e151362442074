/*
 * Replaces a file's content in one step: the data goes to a temporary beside the target and takes
 * the target's name by rename, so a reader finds the old text or the new, not a part. The target's
 * folder must exist before the write, which is what create_dirs is for.
 */
#include <unistd.h>

#include "fs/fs.hpp"

namespace host::fs {

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status create_dirs(Filesystem& fs, const std::string& path) {
  if (path.empty()) return {};
  if (fs.stat(path).is_dir) return {};
  std::string parent = parent_of(path);
  // Parents are made first, outermost downwards; "." and "/" end the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = create_dirs(fs, parent); !st) return st;
  }
  return fs.mkdir(path);
}

Status atomic_write(Filesystem& fs, const std::string& path, std::string_view data) {
  // The pid keeps two processes sharing a data folder from writing one temporary.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  auto written = [&]() -> Status {
    auto file = fs.open_write(tmp, true);
    if (!file) return std::unexpected(file.error());
    if (auto st = (*file)->append(data); !st) return st;
    // Synced before the rename, or a crash could leave the new name on incomplete data.
    if (auto st = (*file)->sync(); !st) return st;
    return (*file)->close();
  }();
  if (!written) {
    (void)fs.unlink(tmp);
    return std::unexpected(std::move(written.error()).context("write " + path));
  }
  if (auto st = fs.rename(tmp, path); !st) {
    (void)fs.unlink(tmp);
    return std::unexpected(std::move(st.error()).context("write " + path));
  }
  // The new text is already in place here; an error means only that the rename may not survive a
  // crash.
  if (auto st = fs.sync_dir(parent_of(path)); !st) {
    return std::unexpected(std::move(st.error()).context("write " + path));
  }
  return {};
}

}  // namespace host::fs
