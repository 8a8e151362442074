/*
 * Carries out file operations on a path named from a root, without following links below that
 * root. The free functions from open_read_at to rename_at first ask own() whether the filesystem
 * can resolve such paths itself; if not, checked() examines the components by name and the plain
 * Filesystem call runs on the joined path. OpenRoot adds a root descriptor kept for repeated opens
 * and uses it only when the path names the same root. atomic_write_at is built on these
 * operations, so it works over either route.
 */
#include <cerrno>

#include <unistd.h>

#include "core/fs/beneath.hpp"
#include "core/fs/temporary.hpp"
#include "core/fs/under_root.hpp"

namespace host::fs {
namespace {

std::unexpected<Error> refused(const std::string& path, int err) {
  Error e("refusing to follow a symbolic link: " + path);
  e.os_errno = err;
  return std::unexpected(std::move(e));
}

// The full path, after every component before the last (and the last too when `whole`) was
// seen by name to be a real folder or missing.
Result<std::string> checked(Filesystem& fs, const Beneath& at, bool whole) {
  std::string path = at.root;
  std::string_view rest = at.relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    path += '/';
    path.append(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // Callers that open, stat, rename or unlink the last component judge it themselves. For "a/b"
    // with `whole` false, only root/a is looked at and root/a/b is returned.
    if (rest.empty() && !whole) break;
    const FileInfo info = fs.stat(path, false);
    if (info.is_symlink) return refused(path, ELOOP);
    // A missing component passes both tests, which is what lets make_dirs_at go on to create it.
    if (info.exists && !info.is_dir) return refused(path, ENOTDIR);
  }
  return path;
}

// Null when the filesystem does not also implement BeneathFilesystem; that null is what sends the
// callers to the checks by name.
BeneathFilesystem* own(Filesystem& fs) { return dynamic_cast<BeneathFilesystem*>(&fs); }

bool plain_components(std::string_view relative) {
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // An empty part covers a doubled, leading or trailing slash: "a//b" and "a/" are both refused.
    // An empty string is refused too, so beneath() handles the root itself before calling this.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string Beneath::full() const {
  if (relative.empty()) return root;
  // A root of "/" already ends in the separator, so "/" and "etc" give "/etc", not "//etc".
  return root == "/" ? "/" + relative : root + "/" + relative;
}

std::optional<Beneath> beneath(const std::string& root, const std::string& path) {
  // Trailing slashes are dropped but a lone "/" is kept, so equal roots compare equal as strings
  // later, as OpenRoot relies on.
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  const auto below = below_root(path, base);
  if (!below) return std::nullopt;
  std::string rest(*below);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) return Beneath{base, ""};
  if (!plain_components(rest)) return std::nullopt;
  return Beneath{base, rest};
}

std::optional<Beneath> parent_of(const Beneath& at) {
  if (at.relative.empty()) return std::nullopt;
  const std::size_t slash = at.relative.rfind('/');
  // "a/b" gives "a", and a single component "a" gives an empty relative, which stands for the root
  // and not for a missing parent.
  return Beneath{at.root, slash == std::string::npos ? std::string() : at.relative.substr(0, slash)};
}

Result<std::unique_ptr<ReadableFile>> open_read_at(Filesystem& fs, const Beneath& at) {
  if (auto* b = own(fs)) return b->open_read_at(at);
  auto path = checked(fs, at, false);
  if (!path) return std::unexpected(path.error());
  return fs.open_read(*path, false);
}

Result<std::unique_ptr<WritableFile>> open_write_at(Filesystem& fs, const Beneath& at, WriteOpen how, unsigned mode) {
  if (auto* b = own(fs)) return b->open_write_at(at, how, mode);
  auto path = checked(fs, at, false);
  if (!path) return std::unexpected(path.error());
  if (how == WriteOpen::create_new) return fs.create_new(*path);
  // A missing file passes and is created by the open below; an existing one must be a regular file
  // before anything may truncate it.
  const FileInfo info = fs.stat(*path, false);
  if (info.is_symlink) return refused(*path, ELOOP);
  if (info.exists && !info.is_file) {
    Error e("open " + *path + ": not a regular file");
    e.os_errno = info.is_dir ? EISDIR : EINVAL;
    return std::unexpected(std::move(e));
  }
  return fs.open_write(*path, true, false);
}

Status make_dirs_at(Filesystem& fs, const Beneath& at, unsigned mode) {
  if (auto* b = own(fs)) return b->make_dirs_at(at, mode);
  // The last component is checked as well, because it must be a folder itself, not a link to one
  // or a file.
  auto path = checked(fs, at, true);
  if (!path) return std::unexpected(path.error());
  return create_dirs(fs, *path);
}

Result<std::vector<DirEntry>> list_dir_at(Filesystem& fs, const Beneath& at) {
  if (auto* b = own(fs)) return b->list_dir_at(at);
  auto path = checked(fs, at, true);
  if (!path) return std::unexpected(path.error());
  return fs.list_dir(*path);
}

FileInfo stat_at(Filesystem& fs, const Beneath& at) {
  if (auto* b = own(fs)) return b->stat_at(at);
  auto path = checked(fs, at, false);
  // There is no error channel here, so a refused path looks the same as one that does not exist.
  if (!path) return FileInfo{};
  return fs.stat(*path, false);
}

Status unlink_at(Filesystem& fs, const Beneath& at) {
  if (auto* b = own(fs)) return b->unlink_at(at);
  auto path = checked(fs, at, false);
  if (!path) return std::unexpected(path.error());
  return fs.unlink(*path);
}

Status rename_at(Filesystem& fs, const Beneath& from, const Beneath& to) {
  if (auto* b = own(fs)) return b->rename_at(from, to);
  auto source = checked(fs, from, false);
  if (!source) return std::unexpected(source.error());
  auto target = checked(fs, to, false);
  if (!target) return std::unexpected(target.error());
  return fs.rename(*source, *target);
}

// Trims the root just as beneath() does, so that at.root == root_ holds for paths made from the
// same folder. The descriptor stays -1 when the filesystem has no own resolver, the root is empty
// or hold_root gives none; the methods then resolve through the free functions.
OpenRoot::OpenRoot(Filesystem& fs, std::string root) : fs_(fs), own_(own(fs)) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root_ = std::move(root);
  if (own_ && !root_.empty()) fd_ = own_->hold_root(root_);
}

OpenRoot::~OpenRoot() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<ReadableFile>> OpenRoot::open_read(const Beneath& at) const {
  if (fd_ >= 0 && at.root == root_) return own_->open_read_from(fd_, at);
  return open_read_at(fs_, at);
}

Result<std::vector<DirEntry>> OpenRoot::list_dir(const Beneath& at) const {
  if (fd_ >= 0 && at.root == root_) return own_->list_dir_from(fd_, at);
  return list_dir_at(fs_, at);
}

namespace {

Result<OpenedFile> regular_only(Result<std::unique_ptr<ReadableFile>> file, const Beneath& at) {
  if (!file) return std::unexpected(file.error());
  // Asks the open handle, not the name, so the file that was judged is the file that will be read
  // even if the name is changed meanwhile.
  auto info = (*file)->info();
  if (!info) return std::unexpected(info.error());
  if (!info->is_file) return fail("open " + at.full() + ": not a regular file");
  return OpenedFile{std::move(*file), *info};
}

}  // namespace

Result<OpenedFile> BeneathFilesystem::open_file_from(int root, const Beneath& at) {
  return regular_only(open_read_from(root, at), at);
}

Result<OpenedFile> OpenRoot::open_file(const Beneath& at) const {
  if (fd_ >= 0 && at.root == root_) return own_->open_file_from(fd_, at);
  return regular_only(open_read_at(fs_, at), at);
}

Result<std::vector<DirEntry>> OpenRoot::list_types(const Beneath& at) const {
  if (fd_ >= 0 && at.root == root_) return own_->list_types_from(fd_, at);
  return list_dir_at(fs_, at);
}

Status atomic_write_at(Filesystem& fs, const Beneath& at, std::string_view data, unsigned mode) {
  // The root itself has no parent and cannot be replaced by a file, so it is turned down before a
  // temporary is made.
  auto parent = parent_of(at);
  if (!parent) return fail("write " + at.full() + ": not a file");
  // A fresh name each time: nothing (a link least of all) can be waiting under it.
  const Beneath tmp{at.root, temporary_path(at.relative)};
  auto written = [&]() -> Status {
    auto file = open_write_at(fs, tmp, WriteOpen::create_new, mode);
    if (!file) return std::unexpected(file.error());
    // Held until the rename, so another host's start-up sweep leaves it; without locks, unheld.
    if (auto held = (*file)->lock_exclusive(); held && !*held)
      return fail("create " + tmp.full() + ": removed by a sweep before it was locked");
    if (auto st = (*file)->append(data); !st) return st;
    // The data must be flushed before the rename, or a crash could leave the final name pointing
    // at incomplete contents.
    if (auto st = (*file)->sync(); !st) return std::unexpected(std::move(st.error()).context("flush " + tmp.full()));
    if (auto st = (*file)->close(); !st) return st;
    if (auto st = rename_at(fs, tmp, at); !st) return std::unexpected(std::move(st.error()).context("replace " + at.full()));
    const std::string folder = parent->full();
    // Makes the rename itself durable. The new file is already in place by now, so a failure here
    // is reported although the target has changed.
    if (auto st = fs.sync_dir(folder); !st) return std::unexpected(std::move(st.error()).context("flush " + folder));
    return {};
  }();
  if (!written) {
    (void)unlink_at(fs, tmp);
    return std::unexpected(std::move(written.error()).context("write " + at.full()));
  }
  return {};
}

}  // namespace host::fs
