/*
 * Resolves paths beneath a root with Linux descriptor-relative calls, so that a link below the
 * root is not followed. open_fd opens the root and passes its descriptor to open_fd_from, which
 * tries openat2 and falls back to walking folder by folder; the *_from functions start from a
 * descriptor the caller already holds. Operations on a name, such as unlink and rename, open the
 * parent folder this way and then act on the last component alone. Raw descriptors are put in Fd
 * or handed to a file object or directory stream, so that error paths close them.
 */
#include "core/fs/beneath_real.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs/fd_files.hpp"

namespace host::fs::beneath_real {
namespace {

using detail::os_error;

// Closes a descriptor when it goes out of scope.
struct Fd {
  // Negative means nothing is held, and the destructor then does nothing.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership without closing; used when a file object takes the descriptor over.
  int release() { return std::exchange(fd, -1); }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

Result<int> open_root(const Beneath& at) {
  // O_PATH gives a handle that serves only as a starting point for other calls and needs no read
  // permission on the folder. A root that is itself a link is followed, since only what lies below
  // it is restricted.
  int fd = ::open(at.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("open", at.root, errno);
  return fd;
}

// -1 with errno ENOSYS where the kernel (or a sandbox's filter) has no openat2.
int openat2_beneath(int dir, const char* relative, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode without O_CREAT
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // Tries 0 to 7 may repeat, so there are at most nine calls before EINTR or EAGAIN is returned to
  // the caller.
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: the kernel saw a rename race and asks for another try.
    if ((errno == EINTR || errno == EAGAIN) && tries < 8) continue;
    // Sandboxes that predate openat2 answer EPERM for every syscall they do not know.
    if (errno == EPERM) errno = ENOSYS;
    return -1;
  }
}

int openat_retry(int dir, const char* name, int flags, unsigned mode) {
  for (;;) {
    int fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One folder at a time from the root, none of them a link, then the last component.
int open_by_folder(int root, std::string_view relative, int flags, unsigned mode) {
  int dir = root;
  // Owns only the folders opened during the walk. The caller's root is never placed in it, so it
  // stays open when this returns.
  Fd held(-1);
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // O_NOFOLLOW applies to the last component alone, which is why each folder before it needs an
    // open of its own. For "a/b/c" the walk opens a, then b from a, then c from b with the
    // caller's flags.
    if (slash == std::string_view::npos) return openat_retry(dir, name.c_str(), flags | O_NOFOLLOW, mode);
    int next = openat_retry(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return -1;
    // Closes the previous folder, which is no longer needed once the next one has been opened from
    // it.
    held.reset(next);
    dir = next;
    relative.remove_prefix(slash + 1);
  }
}

// The folder that holds the last component, and that component.
Result<std::pair<int, std::string>> open_parent(const Beneath& at, Resolve how) {
  // The root has no parent beneath itself, so unlink and rename of the root fail with EINVAL.
  if (at.relative.empty()) return os_error("open", at.root, EINVAL);
  const std::size_t slash = at.relative.rfind('/');
  Beneath parent{at.root, slash == std::string::npos ? std::string() : at.relative.substr(0, slash)};
  auto fd = open_fd(parent, O_RDONLY | O_DIRECTORY, 0, how);
  if (!fd) return std::unexpected(fd.error());
  // "a/b/c" gives a descriptor of a/b and the name "c"; a lone "c" gives a descriptor of the root.
  // The caller owns the descriptor and must close it.
  return std::pair<int, std::string>{*fd, at.relative.substr(slash == std::string::npos ? 0 : slash + 1)};
}

// Inside a private folder (nothing for group or others, as the data folder is) what is made
// is private too, whatever mode was asked for.
unsigned narrowed(unsigned mode, const struct stat& parent) {
  // Under a 0700 parent, 0644 becomes 0600 and 0755 becomes 0700; under a 0755 parent the mode is
  // left alone.
  return S_ISDIR(parent.st_mode) && (parent.st_mode & 077) == 0 ? mode & 0700 : mode;
}

}  // namespace

Result<int> hold_root(const std::string& root) { return open_root(Beneath{root, ""}); }

Result<int> open_fd_from(int root, const Beneath& at, int flags, unsigned mode, Resolve how) {
  flags |= O_CLOEXEC;
  // An empty path would not open the folder behind the descriptor, so the root is named as "."
  // from its own handle.
  const char* relative = at.relative.empty() ? "." : at.relative.c_str();
  int fd = -1;
  if (how == Resolve::openat2) fd = openat2_beneath(root, relative, flags, mode);
  // Only ENOSYS leads to the second attempt. Other failures, such as ELOOP for a link, are final
  // answers about the path.
  if (how == Resolve::by_folder || (fd < 0 && errno == ENOSYS)) fd = open_by_folder(root, relative, flags, mode);
  if (fd < 0) return os_error("open", at.full(), errno);
  return fd;
}

Result<int> open_fd(const Beneath& at, int flags, unsigned mode, Resolve how) {
  auto root = open_root(at);
  if (!root) return std::unexpected(root.error());
  // Closed on return; the descriptor opened from it stays valid without it.
  Fd dir(*root);
  return open_fd_from(dir.fd, at, flags, mode, how);
}

namespace {

Result<std::unique_ptr<ReadableFile>> readable(Result<int> fd, const Beneath& at) {
  if (!fd) return std::unexpected(fd.error());
  detail::clear_nonblock(*fd);
  return std::make_unique<detail::FdReadable>(*fd, at.full());
}

Result<std::vector<DirEntry>> listed(Result<int> fd, const Beneath& at, bool types_only = false) {
  if (!fd) return std::unexpected(fd.error());
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    // Saved first, because close may overwrite errno. The descriptor still belongs to this
    // function when fdopendir fails; after success the directory stream owns it.
    const int e = errno;
    ::close(*fd);
    return os_error("list", at.full(), e);
  }
  return types_only ? detail::read_entry_types(d) : detail::read_entries(d);
}

}  // namespace

// O_NONBLOCK so a FIFO cannot hang the open; cleared again for ordinary reads.
Result<std::unique_ptr<ReadableFile>> open_read(const Beneath& at, Resolve how) {
  return readable(open_fd(at, O_RDONLY | O_NONBLOCK, 0, how), at);
}

Result<std::unique_ptr<ReadableFile>> open_read_from(int root, const Beneath& at, Resolve how) {
  return readable(open_fd_from(root, at, O_RDONLY | O_NONBLOCK, 0, how), at);
}

Result<OpenedFile> open_file_from(int root, const Beneath& at, Resolve how) {
  auto opened = open_fd_from(root, at, O_RDONLY | O_NONBLOCK, 0, how);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  struct stat st {};
  // One fstat serves both the type check and the info handed back, so the two describe the same
  // open file.
  if (::fstat(fd.fd, &st) != 0) return os_error("stat", at.full(), errno);
  if (!S_ISREG(st.st_mode)) return os_error("open", at.full(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // O_NONBLOCK stays: it changes nothing for a regular file's reads.
  return OpenedFile{std::make_unique<detail::FdReadable>(fd.release(), at.full()), detail::info_from(st)};
}

Result<std::unique_ptr<WritableFile>> open_write(const Beneath& at, WriteOpen open, unsigned mode, Resolve how) {
  // No O_TRUNC: nothing is cut before the open file is seen to be a regular one.
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (open == WriteOpen::create_new ? O_EXCL : 0);
  if (auto parent = parent_of(at)) {
    struct stat st {};
    const FileInfo info = stat(*parent, how);
    // narrowed() expects a stat with a folder type, so the type bit is rebuilt from is_dir.
    // Without it the parent would not count as a folder and the mode would never be narrowed.
    st.st_mode = static_cast<mode_t>(info.mode) | (info.is_dir ? S_IFDIR : 0);
    if (info.exists) mode = narrowed(mode, st);
  }
  // O_NONBLOCK keeps a FIFO from hanging this open: with no reader it fails at once with ENXIO.
  auto opened = open_fd(at, flags, mode, how);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return os_error("stat", at.full(), errno);
  if (!S_ISREG(st.st_mode)) return os_error("open", at.full(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Truncates through the handle that was just checked, and skips the call for a file that is
  // already empty, as a new one is.
  if (st.st_size != 0 && ::ftruncate(fd.fd, 0) != 0) return os_error("truncate", at.full(), errno);
  detail::clear_nonblock(fd.fd);
  return std::make_unique<detail::FdWritable>(fd.release(), at.full());
}

Status make_dirs(const Beneath& at, unsigned mode) {
  auto root = open_root(at);
  if (!root) return std::unexpected(root.error());
  Fd dir(*root);
  std::string_view rest = at.relative;
  std::string so_far = at.root;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    so_far += "/" + name;
    struct stat parent {};
    // Worked out afresh at each level from the folder being created in. With 0755 asked for under
    // a 0700 folder, the first new level is 0700, and so the levels below it are narrowed too.
    const unsigned made = ::fstat(dir.fd, &parent) == 0 ? narrowed(mode, parent) : mode;
    if (::mkdirat(dir.fd, name.c_str(), static_cast<mode_t>(made)) != 0 && errno != EEXIST)
      return os_error("mkdir", so_far, errno);
    // Made here or found: it must be a real folder, never a link to one.
    int next = openat_retry(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // Something other than a folder already has this name, so it is reported as EEXIST, as a plain
    // mkdir would report it.
    if (next < 0) return os_error("mkdir", so_far, errno == ENOTDIR ? EEXIST : errno);
    // The folder just opened becomes the parent for the next component, so an ancestor renamed or
    // replaced meanwhile does not redirect the rest of the walk.
    dir.reset(next);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  return {};
}

Result<std::vector<DirEntry>> list_dir(const Beneath& at, Resolve how) {
  return listed(open_fd(at, O_RDONLY | O_DIRECTORY, 0, how), at);
}

Result<std::vector<DirEntry>> list_dir_from(int root, const Beneath& at, Resolve how) {
  return listed(open_fd_from(root, at, O_RDONLY | O_DIRECTORY, 0, how), at);
}

Result<std::vector<DirEntry>> list_types_from(int root, const Beneath& at, Resolve how) {
  return listed(open_fd_from(root, at, O_RDONLY | O_DIRECTORY, 0, how), at, true);
}

FileInfo stat(const Beneath& at, Resolve how) {
  struct stat st {};
  // The root has no parent to look it up in, so its own handle is examined instead.
  if (at.relative.empty()) {
    auto root = open_root(at);
    if (!root) return FileInfo{};
    Fd dir(*root);
    return ::fstat(dir.fd, &st) == 0 ? detail::info_from(st) : FileInfo{};
  }
  auto parent = open_parent(at, how);
  if (!parent) return FileInfo{};
  Fd dir(parent->first);
  // Describes a link itself and not its target. As with the other failures here, an error yields
  // an empty FileInfo.
  if (::fstatat(dir.fd, parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileInfo{};
  return detail::info_from(st);
}

Status unlink(const Beneath& at, Resolve how) {
  auto parent = open_parent(at, how);
  if (!parent) return std::unexpected(parent.error());
  Fd dir(parent->first);
  if (::unlinkat(dir.fd, parent->second.c_str(), 0) != 0) return os_error("unlink", at.full(), errno);
  return {};
}

Status rename(const Beneath& from, const Beneath& to, Resolve how) {
  auto source = open_parent(from, how);
  if (!source) return std::unexpected(source.error());
  Fd source_dir(source->first);
  auto target = open_parent(to, how);
  if (!target) return std::unexpected(target.error());
  Fd target_dir(target->first);
  // Both parents are held open across the call, so the two names are looked up in the folders that
  // were resolved above.
  if (::renameat(source_dir.fd, source->second.c_str(), target_dir.fd, target->second.c_str()) != 0)
    return os_error("rename", from.full() + " -> " + to.full(), errno);
  return {};
}

}  // namespace host::fs::beneath_real
