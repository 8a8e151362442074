/*
 * Checks relative paths one component at a time for symbolic links, and supplies the default
 * bodies of Filesystem methods that an implementation may leave alone. The checks look at entries
 * through stat without following links, so they work over any Filesystem. The defaults are built
 * from the virtual calls, so an override of read_file, list_dir or create_new is picked up by them
 * too.
 */
#include <cerrno>

#include "core/fs/fs.hpp"

namespace host::fs {

Result<FileInfo> lstat_without_links(Filesystem& fs, const std::string& base, std::string_view relative) {
  std::string path = base;
  std::size_t start = 0;
  FileInfo info;
  for (;;) {
    const auto slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    // Empty components are skipped: "a//c" under "/b" looks at "/b/a", then "/b/a/c". An empty
    // `relative` looks at nothing and returns a FileInfo whose exists is false.
    if (end > start) {
      path += '/';
      path.append(relative.substr(start, end - start));
      info = fs.stat(path, false);
      if (!info.exists) return FileInfo{};  // nothing below a missing folder can be a link
      const std::string shown(relative.substr(0, end));
      if (info.is_symlink) return fail("refusing to follow a symbolic link: " + shown);
      // A slash after the component means more should follow, so it has to be a folder; the last
      // one may be of any kind but a link.
      if (slash != std::string_view::npos && !info.is_dir) return fail("not a folder: " + shown);
    }
    if (slash == std::string_view::npos) return info;
    start = slash + 1;
  }
}

Status check_no_links(Filesystem& fs, const std::string& base, std::string_view relative) {
  auto info = lstat_without_links(fs, base, relative);
  if (!info) return std::unexpected(std::move(info.error()));
  return {};
}

Status check_real_folder(Filesystem& fs, const std::string& base, std::string_view relative) {
  if (auto st = check_no_links(fs, base, relative); !st) return st;
  // The link check lets missing components pass; here a missing path has is_dir false and is
  // refused.
  if (!fs.stat(base + "/" + std::string(relative), false).is_dir) return fail("not a folder: " + std::string(relative));
  return {};
}

}  // namespace host::fs

namespace host::fs {
namespace {

// root/components joined, after every folder below root was seen to be a real folder.
Result<std::string> checked_beneath(Filesystem& fs, const std::string& root, const std::vector<std::string>& components) {
  std::string path = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    path += '/';
    path += components[i];
    // The last component is left to the caller's open: for {"a", "b", "f"} only root/a and
    // root/a/b are looked at. A missing folder passes too, and the open then reports it.
    if (i + 1 == components.size()) break;
    const FileInfo info = fs.stat(path, false);
    if (info.is_symlink || (info.exists && !info.is_dir)) {
      Error e("refusing to follow a symbolic link: " + path);
      // The errno an O_NOFOLLOW open gives for a link, so callers can test for it the same way.
      e.os_errno = ELOOP;
      return std::unexpected(std::move(e));
    }
  }
  return path;
}

}  // namespace

Status Filesystem::read_file_into(const std::string& path, std::string& out, std::size_t limit) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > limit) text->resize(limit);
  // Assigned only after a successful read, so a failure leaves `out` as it was.
  out = std::move(*text);
  return {};
}

Result<std::vector<std::string>> Filesystem::list_names(const std::string& path) {
  auto entries = list_dir(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

// Without locks of its own, a filesystem has no file that someone holds.
Result<bool> Filesystem::remove_unless_locked(const std::string& path) {
  // The stat does not follow links, so a link, like a folder or a missing name, answers false and
  // is left in place.
  if (!stat(path, false).is_file) return false;
  if (auto st = unlink(path); !st) return std::unexpected(std::move(st.error()));
  return true;
}

Result<std::unique_ptr<WritableFile>> Filesystem::create_new_beneath(const std::string& root,
                                                                     const std::vector<std::string>& components) {
  auto path = checked_beneath(*this, root, components);
  if (!path) return std::unexpected(path.error());
  return create_new(*path);
}

Result<std::unique_ptr<ReadableFile>> Filesystem::open_read_beneath(const std::string& root,
                                                                    const std::vector<std::string>& components) {
  auto path = checked_beneath(*this, root, components);
  if (!path) return std::unexpected(path.error());
  return open_read(*path, false);
}

}  // namespace host::fs
