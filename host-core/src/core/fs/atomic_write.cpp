/*
 * Replaces a file's contents by filling a temporary and renaming it over the target, with helpers
 * that derive a parent folder and create missing ones. The order is fixed: append, sync, close,
 * rename, then a sync of the target's folder. Each stage stops at the first failure, and
 * atomic_write then unlinks the temporary and adds the path to the error.
 */
#include "core/fs/fs.hpp"
#include "core/fs/replace.hpp"
#include "core/fs/temporary.hpp"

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
  // With nothing in place, "a/b/c" recurses down to "a", whose parent is ".", then makes a, a/b
  // and a/b/c on the way back.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = create_dirs(fs, parent); !st) return st;
  }
  return fs.mkdir(path);
}

Status replace_with_temporary(Filesystem& fs, WritableFile& file, const std::string& tmp, const std::string& target) {
  if (auto st = file.sync(); !st) return std::unexpected(std::move(st.error()).context("flush " + tmp));
  if (auto st = file.close(); !st) return st;
  return rename_into_place(fs, tmp, target);
}

Status rename_into_place(Filesystem& fs, const std::string& tmp, const std::string& target) {
  if (auto st = fs.rename(tmp, target); !st) return std::unexpected(std::move(st.error()).context("replace " + target));
  const std::string folder = parent_of(target);
  // The rename has already taken effect here, so an error from this step does not mean the old
  // file is still in place.
  if (auto st = fs.sync_dir(folder); !st) return std::unexpected(std::move(st.error()).context("flush " + folder));
  return {};
}

Status atomic_write(Filesystem& fs, const std::string& path, std::string_view data) {
  std::string tmp;
  auto written = [&]() -> Status {
    auto file = create_temporary(fs, path);
    if (!file) return std::unexpected(file.error());
    // Stored outside the lambda before the first write, so a failure in any later step leaves a
    // name to unlink.
    tmp = std::move(file->path);
    if (auto st = file->file->append(data); !st) return st;
    return replace_with_temporary(fs, *file->file, tmp, path);
  }();
  if (!written) {
    if (!tmp.empty()) (void)fs.unlink(tmp);
    return std::unexpected(std::move(written.error()).context("write " + path));
  }
  return {};
}

}  // namespace host::fs
