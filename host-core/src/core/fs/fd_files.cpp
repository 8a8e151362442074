/*
 * Wraps POSIX descriptors as readable and writable files and turns system results into FileInfo,
 * DirEntry and Error values. The file objects own the descriptor they are given; a writable one
 * may hold a second, duplicated descriptor so that its lock outlives close(). lock_exclusive and
 * remove_unless_locked form a pair: both take the same flock without waiting, then check that the
 * file still has its name, so a writer and a sweep cannot both win the same file.
 */
#include "core/fs/fd_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::fs::detail {

std::unexpected<Error> os_error(const char* op, const std::string& path, int err) {
  Error e(std::string(op) + " " + path + ": " + std::strerror(err));
  e.os_errno = err;
  return std::unexpected(std::move(e));
}

FileInfo info_from(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_file = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  // The whole seconds and the nanosecond rest are joined: 12 s and 345678901 ns give 12345 ms
  // here, cut rather than rounded, and 12345678901 in mtime_ns.
  info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Masks off the file type and keeps permissions with the set-id and sticky bits: 0100644 becomes
  // 0644.
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

std::vector<DirEntry> read_entries(DIR* d) {
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false, false};
    struct stat st {};
    // An entry that vanished since the listing fails here but is still returned by name, with its
    // type flags false and its numbers 0.
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_symlink = S_ISLNK(st.st_mode);
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.is_file = S_ISREG(st.st_mode);
      const FileInfo info = info_from(st);
      entry.mtime_ms = info.mtime_ms;
      entry.mtime_ns = info.mtime_ns;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.links = info.links;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

std::vector<DirEntry> read_entry_types(DIR* d) {
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Tests characters in order and stops at the terminator, so only "." and ".." are skipped;
    // ".git" and "..a" stay.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    DirEntry entry{n, false, false};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of their listings.
      struct stat st {};
      if (::fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    entry.is_symlink = type == DT_LNK;
    entry.is_dir = type == DT_DIR;
    entry.is_file = type == DT_REG;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

void clear_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

FdWritable::~FdWritable() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status FdWritable::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal, not a failure
      return os_error("write", path_, errno);
    }
    // A write may take only part: 4 of 10 bytes written leaves 6 for the next round. After an
    // error, the bytes already taken stay in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status FdWritable::sync() {
  if (::fdatasync(fd_) != 0) return os_error("fsync", path_, errno);
  return {};
}

Status FdWritable::close() {
  int fd = fd_;
  // Cleared before the system call, so neither a second close() nor the destructor closes a number
  // that may since belong to another file.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return os_error("close", path_, errno);
  return {};
}

Result<bool> FdWritable::lock_exclusive() {
  if (lock_fd_ >= 0) return true;
  if (fd_ < 0) return os_error("lock", path_, EBADF);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return os_error("lock", path_, errno);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error("stat", path_, errno);
  // Checked only once the lock is held: a sweep may have removed the name just before letting go
  // of its own lock, and writing on would fill a nameless file.
  if (st.st_nlink == 0) return false;
  // The lock belongs to the open file, which this second handle keeps open after close().
  lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (lock_fd_ < 0) return os_error("lock", path_, errno);
  return true;
}

Result<bool> remove_unless_locked(const std::string& path) {
  // O_NONBLOCK: a FIFO swapped in under the name cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a symbolic link; like a missing file, it means there is
    // nothing to remove, not a failure.
    if (errno == ENOENT || errno == ELOOP) return false;
    return os_error("open", path, errno);
  }
  // Closes the descriptor on every return below, which also drops the lock, and so only after the
  // unlink has been done.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat held {};
  if (::fstat(fd, &held) != 0) return os_error("stat", path, errno);
  if (!S_ISREG(held.st_mode)) return false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return os_error("lock", path, errno);
  }
  // The name still has to be this file: a writer may have renamed it into place meanwhile.
  struct stat named {};
  // Device and inode are compared together, because inode numbers are unique only within one
  // device.
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) return false;
  if (::unlink(path.c_str()) != 0) return os_error("unlink", path, errno);
  return true;
}

FdReadable::~FdReadable() { ::close(fd_); }

Result<std::size_t> FdReadable::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // Only an interrupted call is repeated; a short count goes back to the caller as it is.
    if (errno != EINTR) return os_error("read", path_, errno);
  }
}

Result<std::size_t> FdReadable::read_at(char* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_error("read", path_, errno);
  }
}

Result<FileInfo> FdReadable::info() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error("stat", path_, errno);
  return info_from(st);
}

}  // namespace host::fs::detail
