#pragma once
// Every file operation of the host goes through Filesystem, so tests can make any step fail.
// The real one is stateless and safe from any thread. A whole-file rewrite never writes the
// target in place: it goes through create_temporary (temporary.hpp) and replace_with_temporary.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace host::fs {

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;  // from lstat: the entry itself
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t mtime_ns = 0;  // the same time to the nanosecond
  std::int64_t ctime_ns = 0;  // when the entry last changed at all, contents or metadata
  unsigned mode = 0;  // permission bits
  std::uint64_t links = 0;  // hard links (names) of the file; 0 when not known
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  // From lstat, so a walk needs no second look at a plain file: it is a regular file, and
  // when it was last written.
  bool is_file = false;
  std::int64_t mtime_ms = 0;
  std::int64_t mtime_ns = 0;  // the same time to the nanosecond
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // hard links of the entry; 0 when not looked at
};

// An open file for writing. Writes loop until every byte is written or fail.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view data) = 0;
  virtual Status sync() = 0;  // fdatasync
  virtual Status close() = 0;
  // Takes an exclusive advisory lock (flock) on the file, held past close() until the object
  // goes, so a start-up sweep leaves the file alone while its writer lives. False when the
  // file lost its name first, or someone else holds it: a sweep is removing it.
  virtual Result<bool> lock_exclusive() { return true; }
};

// An open file for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Up to `n` bytes at `offset` (pread): seek reads without moving the file position.
  virtual Result<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) = 0;
  // Metadata of the open file itself (fstat), so a check cannot race a swap of the path.
  virtual Result<FileInfo> info() = 0;
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;

  // follow_links=false refuses a symbolic link as the last component (O_NOFOLLOW).
  virtual Result<std::string> read_file(const std::string& path, bool follow_links = true) = 0;
  // The file's first `limit` bytes, or all of it when shorter, into `out`, whose storage is
  // kept: a caller reading many files allocates once. The open never waits on a FIFO.
  virtual Status read_file_into(const std::string& path, std::string& out, std::size_t limit);
  // Reads up to `length` bytes at `offset`; fewer at the end of the file.
  virtual Result<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) = 0;
  // Opens for writing: truncate=true replaces the content, false appends. follow_links=false
  // refuses a symbolic link as the last component (O_NOFOLLOW).
  virtual Result<std::unique_ptr<WritableFile>> open_write(const std::string& path, bool truncate,
                                                           bool follow_links = true) = 0;
  virtual Status truncate(const std::string& path, std::uint64_t size) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status unlink(const std::string& path) = 0;
  virtual Status remove_dir(const std::string& path) = 0;  // an empty folder
  virtual Status mkdir(const std::string& path) = 0;         // ok when it is already a folder
  virtual Status sync_dir(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(const std::string& path) = 0;
  // The names alone, with no look at each entry: cheap on a folder of many files.
  virtual Result<std::vector<std::string>> list_names(const std::string& path);
  // Removes the regular file at `path` (never a link) unless someone holds an advisory lock
  // on it (lock_exclusive), holding the lock itself while the name goes, so a writer that
  // locks the file after that finds it gone. True when it went.
  virtual Result<bool> remove_unless_locked(const std::string& path);
  virtual FileInfo stat(const std::string& path, bool follow_links = true) = 0;
  // follow_links=false refuses a symbolic link as the last component (O_NOFOLLOW).
  virtual Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path, bool follow_links = true) = 0;
  // Creates a new file for writing; fails when anything already has that name, a link too.
  virtual Result<std::unique_ptr<WritableFile>> create_new(const std::string& path) = 0;
  // The absolute path with every symbolic link and "."/".." resolved; the path must exist.
  virtual Result<std::string> canonical(const std::string& path) = 0;
  // Removes a file or a whole folder tree without ever following a symbolic link: a link is
  // unlinked itself, and folders are walked through handles opened with O_NOFOLLOW.
  virtual Status remove_tree(const std::string& path) = 0;
  // Sets the permission bits (chmod), following links.
  virtual Status set_mode(const std::string& path, unsigned mode) = 0;
  // A second name for an existing file (a hard link); fails when `to` already exists, so a
  // finished temporary can take a name exclusively.
  virtual Status link(const std::string& from, const std::string& to) = 0;
  // The target text of a symbolic link, as stored (readlink).
  virtual Result<std::string> read_link(const std::string& path) = 0;
  // A symbolic link at `path` holding `target`; fails when `path` exists.
  virtual Status symlink(const std::string& target, const std::string& path) = 0;

  // create_new and open_read(no-follow) of root/components..., where no component below
  // `root` may be a symbolic link. The real filesystem walks the folders by handle
  // (openat with O_NOFOLLOW), so a link swapped in after a check cannot redirect the open.
  virtual Result<std::unique_ptr<WritableFile>> create_new_beneath(const std::string& root,
                                                                   const std::vector<std::string>& components);
  virtual Result<std::unique_ptr<ReadableFile>> open_read_beneath(const std::string& root,
                                                                  const std::vector<std::string>& components);
};

// The real filesystem (stateless; one shared instance).
Filesystem& real();

// mkdir -p through the interface.
Status create_dirs(Filesystem& fs, const std::string& path);

// Puts a finished temporary in place of `target`: fsync and close it, rename it over the
// target, fsync the folder. The caller removes the temporary when this fails.
Status replace_with_temporary(Filesystem& fs, WritableFile& file, const std::string& tmp, const std::string& target);

// Replaces `path` with `data` through a temporary sibling and replace_with_temporary.
// On failure the previous content is untouched and the temporary is removed.
Status atomic_write(Filesystem& fs, const std::string& path, std::string_view data);

// Refuses base/relative when a component of `relative` is a symbolic link, or one before the
// last exists and is not a folder: through either a removal or a write would land outside
// `base`. Components that do not exist yet pass. The error names `relative` only.
Status check_no_links(Filesystem& fs, const std::string& base, std::string_view relative);
// The same check, answering what lstat tells of the last component (none when a component is
// missing): a checked path and its facts in one look at each component.
Result<FileInfo> lstat_without_links(Filesystem& fs, const std::string& base, std::string_view relative);

// check_no_links, and the path must then be a real folder.
Status check_real_folder(Filesystem& fs, const std::string& base, std::string_view relative);

// The system's text of a failure that came from the operating system, as tools quote it:
// "No such file or directory (os error 2)"; any other failure's own message.
std::string os_error_text(const Error& error);

// The failure is the operating system's "not found".
bool is_not_found(const Error& error);

// Parent folder of a path ("." when there is none).
std::string parent_of(const std::string& path);

}  // namespace host::fs
