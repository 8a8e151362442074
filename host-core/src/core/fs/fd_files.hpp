#pragma once
// The real filesystem's open files: a descriptor each, closed with the object.
#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "core/fs/fs.hpp"

namespace host::fs::detail {

std::unexpected<Error> os_error(const char* op, const std::string& path, int err);

FileInfo info_from(const struct stat& st);

// Every entry of an open folder but "." and "..", each stat-ed without following a link;
// the folder is closed.
std::vector<DirEntry> read_entries(DIR* d);
// The same with the types the listing gives (stat-ed only where it gives none), no times.
std::vector<DirEntry> read_entry_types(DIR* d);

// Clears O_NONBLOCK again after an open that used it so a FIFO could not hang it.
void clear_nonblock(int fd);

class FdWritable final : public WritableFile {
 public:
  FdWritable(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdWritable() override;
  Status append(std::string_view data) override;
  Status sync() override;
  Status close() override;
  Result<bool> lock_exclusive() override;

 private:
  int fd_;
  std::string path_;
  int lock_fd_ = -1;  // a second handle on the locked file, so close() keeps the lock
};

// Removes the regular file at `path` unless someone holds its advisory lock (see
// Filesystem::remove_unless_locked).
Result<bool> remove_unless_locked(const std::string& path);

class FdReadable final : public ReadableFile {
 public:
  FdReadable(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReadable() override;
  Result<std::size_t> read(char* buf, std::size_t n) override;
  Result<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) override;
  Result<FileInfo> info() override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace host::fs::detail
