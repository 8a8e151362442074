/*
 * Implements the file interfaces over POSIX calls, mostly turning a failed call into an error that
 * carries the operation, the path and errno. Methods taking a plain path let the kernel resolve
 * it, links in its folders included. The ones ending in _beneath walk down from the root handle by
 * handle and refuse links below it, while the _at and _from ones forward to beneath_real.
 * Descriptors opened for a caller go into RealFile or RealReadable objects; the folder handles
 * used for walking are closed here. The class adds no fields, so real() can hand out one shared
 * instance.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs/beneath.hpp"
#include "core/fs/beneath_real.hpp"
#include "core/fs/fd_files.hpp"
#include "core/fs/fs.hpp"

namespace host::fs {
namespace {

using detail::info_from;
using detail::os_error;
using detail::read_entries;
using RealFile = detail::FdWritable;
using RealReadable = detail::FdReadable;

// What a new file or folder gets: inside a private folder (nothing for group or others, as
// the data folder is) it is private too; elsewhere the usual modes stand and the umask decides,
// so what lands in a workspace keeps the modes the user expects.
bool private_folder(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0; }
// A parent of mode 0700 has no bits in 077, so a file there gets 0600 and a folder 0700. A parent
// of mode 0755 leaves 055, so the file asks for 0644, which a umask of 027 then cuts to 0640.
mode_t creation_mode(bool private_parent, bool folder) {
  if (folder) return private_parent ? 0700 : 0755;
  return private_parent ? 0600 : 0644;
}
// For callers that have only a path. A parent that cannot be examined counts as not private, so
// the usual modes apply and the create call that follows reports its own error.
mode_t creation_mode_in(const std::string& path, bool folder) {
  const auto slash = path.find_last_of('/');
  // "a.txt" gives ".", "/a.txt" gives "/" (cutting at the slash would leave an empty path), and
  // "/x/a.txt" gives "/x".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return creation_mode(::stat(parent.c_str(), &st) == 0 && private_folder(st), folder);
}
// Asks the open handle instead of a path, so the answer is about the very folder the file is then
// created in, even if that folder has been renamed meanwhile.
mode_t creation_mode_at(int dir_fd, bool folder) {
  struct stat st {};
  return creation_mode(::fstat(dir_fd, &st) == 0 && private_folder(st), folder);
}

// Empties the folder open as `dir`. Sub-folders are opened relative to their parent's handle
// with O_NOFOLLOW, so a link planted anywhere in the tree is removed, never walked into.
Status remove_contents(int dir, const std::string& shown) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate: `dir` is
  // still needed for the *at calls below and stays the caller's to close.
  int listing = ::dup(dir);
  if (listing < 0) return os_error("list", shown, errno);
  DIR* d = ::fdopendir(listing);
  if (!d) {
    int e = errno;
    ::close(listing);
    return os_error("list", shown, e);
  }
  // All names are collected before anything is removed, so the listing is not disturbed by its own
  // deletions and its descriptor is closed before the recursion opens more.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  Status first;  // keep going after a failure so as much as possible goes
  for (const auto& name : names) {
    std::string child = shown + "/" + name;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would look like a folder; this way it takes
    // the unlink branch and its target is left alone.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A Status tests true while it holds no error, so `&& first` keeps the earliest failure.
      // ENOENT is no failure here: the entry is already gone, which is what was wanted.
      if (errno != ENOENT && first) first = os_error("stat", child, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The entry may have been swapped for a link since fstatat looked at it; O_NOFOLLOW makes
      // the open fail then instead of entering the link's target.
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (first) first = os_error("open", child, errno);
        continue;
      }
      Status inner = remove_contents(sub, child);
      ::close(sub);
      // Something is left inside, so rmdir could not succeed; the inner error names the entry that
      // really caused it.
      if (!inner) {
        if (first) first = inner;
        continue;
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && first) first = os_error("rmdir", child, errno);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && first) {
      first = os_error("unlink", child, errno);
    }
  }
  return first;
}

// Builds the path shown in errors and kept with the opened file: root "/r" with {"a", "b"} gives
// "/r/a/b". The _beneath methods do not open files by it.
std::string joined(const std::string& root, const std::vector<std::string>& components) {
  std::string path = root;
  for (const auto& c : components) path += "/" + c;
  return path;
}

// The handle of the folder that holds the last component, each folder below `root` opened
// from its parent's handle without following a link.
Result<int> open_parent_beneath(const std::string& root, const std::vector<std::string>& components) {
  // With no components there is no last name to act on, and callers use components.back(), which
  // needs at least one.
  if (components.empty()) return os_error("open", root, EINVAL);
  // The root itself may be reached through a link, as O_NOFOLLOW is left out here; the refusal of
  // links begins with the first component.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error("open", root, errno);
  // Stops before the last component: {"a", "b", "c"} opens a, then b, and returns b's handle,
  // while {"c"} returns the root's own. The caller closes the returned handle.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    int next = ::openat(dir, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved first because close may overwrite it. The parent's handle is closed whether
    // or not the open worked, so one walking handle is held at a time.
    const int err = errno;
    ::close(dir);
    // The error names the path up to the folder that failed: for {"a", "b", "c"} failing at b it
    // shows root/a/b.
    if (next < 0) return os_error("open", joined(root, {components.begin(), components.begin() + i + 1}), err);
    dir = next;
  }
  return dir;
}

class RealFilesystem final : public Filesystem, public BeneathFilesystem {
 public:
  Result<std::string> read_file(const std::string& path, bool follow_links) override {
    // O_NOFOLLOW looks at the last component only; links among the folders before it are still
    // followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return os_error("open", path, errno);
    RealReadable file(fd, path);
    // Read straight into the string, sized from the file; one byte spare tells the end apart
    // from a file that grew meanwhile.
    struct stat st {};
    // A regular file of 10 bytes gets room for 11: one read brings 10, the next returns 0 and the
    // loop ends without growing. Where fstat gives no usable size, such as for a pipe, reading
    // starts with 64 KiB.
    std::size_t cap = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    std::string out;
    std::size_t got = 0;
    Status failed;
    // Another round runs only when the buffer was filled to the last byte. A file that outgrew its
    // 11 bytes goes on with 22, keeping what was read, since `got` lives outside the callback.
    for (bool more = true; more;) {
      // No zero fill: the bytes are read over at once.
      out.resize_and_overwrite(got == out.size() ? std::max(cap, out.size() * 2) : out.size(),
                               [&](char* data, std::size_t size) {
                                 while (got < size) {
                                   auto n = file.read(data + got, size - got);
                                   // The error is carried out through `failed`, as the callback
                                   // can return only the length to keep.
                                   if (!n) failed = std::unexpected(n.error());
                                   if (!n || *n == 0) {
                                     more = false;
                                     break;
                                   }
                                   got += *n;
                                 }
                                 return got;
                               });
    }
    if (!failed) return std::unexpected(failed.error());
    return out;
  }

  Status read_file_into(const std::string& path, std::string& out, std::size_t limit) override {
    // O_NONBLOCK stays set: a regular file reads the same, and a FIFO swapped in reads as empty.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // When the open fails `out` is left as it was; a read error further down leaves in it the
    // bytes read so far.
    if (fd < 0) return os_error("open", path, errno);
    RealReadable file(fd, path);
    Status failed;
    // At most `limit` bytes are read, and a longer file is cut there without an error. A caller
    // that must notice this can pass one byte more than it accepts and check the size.
    out.resize_and_overwrite(limit, [&](char* data, std::size_t size) {
      std::size_t got = 0;
      while (got < size) {
        auto n = file.read(data + got, size - got);
        if (!n) failed = std::unexpected(n.error());
        if (!n || *n == 0) break;
        got += *n;
      }
      return got;
    });
    return failed;
  }

  Result<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("open", path, errno);
    RealReadable file(fd, path);
    std::string out(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
      auto n = file.read_at(out.data() + got, length - got, offset + got);
      if (!n) return std::unexpected(n.error());
      // The end of the file came before `length` bytes. Asking for 100 bytes at offset 950 of a
      // 1000-byte file returns 50, and an offset past the end returns an empty string.
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path, bool truncate,
                                                   bool follow_links) override {
    // O_NONBLOCK so a FIFO swapped in under the name cannot hang the open; cleared again after.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND) |
                (follow_links ? 0 : O_NOFOLLOW);
    // The mode counts only if this call creates the file; an existing one keeps its own.
    int fd = ::open(path.c_str(), flags, creation_mode_in(path, false));
    if (fd < 0) return os_error("open", path, errno);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::make_unique<RealFile>(fd, path);
  }

  Status truncate(const std::string& path, std::uint64_t size) override {
    // A size beyond the current end extends the file, and the added part reads as zero bytes.
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return os_error("truncate", path, errno);
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    // An existing file at `to` is replaced in one step, so readers see either the old or the new
    // one. Both paths must be on the same filesystem.
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename", from + " -> " + to, errno);
    return {};
  }

  Status set_mode(const std::string& path, unsigned mode) override {
    // Unlike the modes given at creation, this one is not reduced by the umask.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_error("chmod", path, errno);
    return {};
  }

  Status link(const std::string& from, const std::string& to) override {
    // Fails with EEXIST when `to` is already there, where rename would replace it.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error("link", from + " -> " + to, errno);
    return {};
  }

  Status unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_error("unlink", path, errno);
    return {};
  }

  Status remove_dir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return os_error("rmdir", path, errno);
    return {};
  }

  // Creates one level only, so the parent must exist. A folder already there counts as success,
  // which makes repeated or racing calls harmless.
  Status mkdir(const std::string& path) override {
    if (::mkdir(path.c_str(), creation_mode_in(path, true)) == 0) return {};
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // The name is taken by something that is not a folder, so a plain file at `path` is reported
    // as ENOTDIR instead of EEXIST.
    return os_error("mkdir", path, e == EEXIST ? ENOTDIR : e);
  }

  Status sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error("open", path, errno);
    // Syncing the folder makes its entries durable, such as a name just put in place by rename;
    // syncing a file alone does not promise that.
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return os_error("fsync", path, e);
    return {};
  }

  Result<std::vector<DirEntry>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return os_error("list", path, errno);
    return read_entries(d);
  }

  Result<std::vector<std::string>> list_names(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return os_error("list", path, errno);
    std::vector<std::string> out;
    // Takes only the names, without a stat for each entry; sweep_temporaries counts on that to
    // stay cheap in large folders.
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(d);
    return out;
  }

  FileInfo stat(const std::string& path, bool follow_links) override {
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    // A failure of any kind gives a default FileInfo, so a caller cannot tell a missing path from
    // one it may not look at.
    if (rc != 0) return FileInfo{};
    return info_from(st);
  }

  Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path, bool follow_links) override {
    // O_NONBLOCK so a FIFO cannot hang the open; cleared again for ordinary reads.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return os_error("open", path, errno);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::make_unique<RealReadable>(fd, path);
  }

  Result<std::unique_ptr<WritableFile>> create_new_beneath(const std::string& root,
                                                           const std::vector<std::string>& components) override {
    auto dir = open_parent_beneath(root, components);
    if (!dir) return std::unexpected(dir.error());
    const std::string path = joined(root, components);
    // O_EXCL makes the call fail if the name is taken, even by a dangling link, so nothing
    // existing is opened or overwritten.
    int fd = ::openat(*dir, components.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      creation_mode_at(*dir, false));
    const int err = errno;
    ::close(*dir);
    if (fd < 0) return os_error("create", path, err);
    return std::make_unique<RealFile>(fd, path);
  }

  Result<std::unique_ptr<ReadableFile>> open_read_beneath(const std::string& root,
                                                          const std::vector<std::string>& components) override {
    auto dir = open_parent_beneath(root, components);
    if (!dir) return std::unexpected(dir.error());
    const std::string path = joined(root, components);
    // O_NONBLOCK keeps a FIFO under this name from blocking the open; it is cleared below once the
    // descriptor is there.
    int fd = ::openat(*dir, components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int err = errno;
    ::close(*dir);
    if (fd < 0) return os_error("open", path, err);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::make_unique<RealReadable>(fd, path);
  }

  Result<bool> remove_unless_locked(const std::string& path) override { return detail::remove_unless_locked(path); }

  Result<std::unique_ptr<WritableFile>> create_new(const std::string& path) override {
    // create_temporary builds on this failing for a taken name: it then looks whether the name
    // exists and tries another.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode_in(path, false));
    if (fd < 0) return os_error("create", path, errno);
    return std::make_unique<RealFile>(fd, path);
  }

  Status symlink(const std::string& target, const std::string& path) override {
    // `target` is stored as plain text and need not exist; a relative one is resolved from the
    // folder that holds the link.
    if (::symlink(target.c_str(), path.c_str()) != 0) return os_error("symlink", path, errno);
    return {};
  }

  Result<std::string> read_link(const std::string& path) override {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return os_error("readlink", path, errno);
      // readlink cuts silently and adds no terminator, so a full buffer proves nothing. A target
      // of 255 bytes is accepted at once; one of 256 fills the buffer and is read again with 512.
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);  // the target may have been cut: try again with room
    }
  }

  Result<std::string> canonical(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return os_error("canonicalize", path, errno);
    std::string out = resolved;
    // realpath allocated this buffer because it was given none, so it must be freed here, after
    // the copy.
    std::free(resolved);
    return out;
  }

  Status remove_tree(const std::string& path) override {
    struct stat st {};
    // lstat, so a link given as `path` is itself removed and its target stays. A path that does
    // not exist is an error here, unlike entries that vanish during the walk.
    if (::lstat(path.c_str(), &st) != 0) return os_error("remove", path, errno);
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path.c_str()) != 0) return os_error("unlink", path, errno);
      return {};
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error("open", path, errno);
    Status inner = remove_contents(fd, path);
    ::close(fd);
    if (!inner) return inner;
    // rmdir takes only an empty folder, so it comes after the contents and is skipped when any of
    // them could not be removed.
    if (::rmdir(path.c_str()) != 0) return os_error("rmdir", path, errno);
    return {};
  }

  Result<std::unique_ptr<ReadableFile>> open_read_at(const Beneath& at) override { return beneath_real::open_read(at); }
  int hold_root(const std::string& root) override {
    auto fd = beneath_real::hold_root(root);
    // The interface returns a bare descriptor, so a failure becomes -1 and its error is dropped.
    return fd ? *fd : -1;
  }
  Result<std::unique_ptr<ReadableFile>> open_read_from(int root, const Beneath& at) override {
    return beneath_real::open_read_from(root, at);
  }
  Result<std::vector<DirEntry>> list_dir_from(int root, const Beneath& at) override {
    return beneath_real::list_dir_from(root, at);
  }
  Result<std::vector<DirEntry>> list_types_from(int root, const Beneath& at) override {
    return beneath_real::list_types_from(root, at);
  }
  Result<OpenedFile> open_file_from(int root, const Beneath& at) override {
    return beneath_real::open_file_from(root, at);
  }
  Result<std::unique_ptr<WritableFile>> open_write_at(const Beneath& at, WriteOpen how, unsigned mode) override {
    return beneath_real::open_write(at, how, mode);
  }
  Status make_dirs_at(const Beneath& at, unsigned mode) override { return beneath_real::make_dirs(at, mode); }
  Result<std::vector<DirEntry>> list_dir_at(const Beneath& at) override { return beneath_real::list_dir(at); }
  FileInfo stat_at(const Beneath& at) override { return beneath_real::stat(at); }
  Status unlink_at(const Beneath& at) override { return beneath_real::unlink(at); }
  Status rename_at(const Beneath& from, const Beneath& to) override { return beneath_real::rename(from, to); }
};

}  // namespace

Filesystem& real() {
  // Built on the first call; the language makes that happen once even when several threads call
  // together.
  static RealFilesystem instance;
  return instance;
}

}  // namespace host::fs
