#pragma once
// Opening what a check approved, never its name again. A Beneath names a path from its root;
// the operations here resolve it from the root's handle and follow no symbolic link below
// the root, so a link swapped in after the check cannot lead them outside.
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"

namespace host::fs {

// `relative` holds plain components only (no empty, "." or ".." one) and is empty for the
// root itself.
struct Beneath {
  std::string root;
  std::string relative;
  std::string full() const;
};

// `path` (absolute, at or below `root`, both free of "." and "..") named from `root`; none
// when it lies elsewhere.
std::optional<Beneath> beneath(const std::string& root, const std::string& path);

// The folder that holds it; none for the root itself.
std::optional<Beneath> parent_of(const Beneath& at);

// How open_write_at opens: in place (created, or truncated once it is seen to be a regular
// file) or a new file that nothing may already name.
enum class WriteOpen { in_place, create_new };

// A regular file opened for reading, and what the open handle said of it.
struct OpenedFile {
  std::unique_ptr<ReadableFile> file;
  FileInfo info;
};

// What a filesystem implements to resolve beneath a root itself. The real one uses
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) from the root's handle, or one O_NOFOLLOW
// openat a folder where openat2 is missing; the fault-injecting one wraps it.
class BeneathFilesystem {
 public:
  virtual ~BeneathFilesystem() = default;
  virtual Result<std::unique_ptr<ReadableFile>> open_read_at(const Beneath& at) = 0;
  virtual Result<std::unique_ptr<WritableFile>> open_write_at(const Beneath& at, WriteOpen how, unsigned mode) = 0;
  virtual Status make_dirs_at(const Beneath& at, unsigned mode) = 0;
  virtual Result<std::vector<DirEntry>> list_dir_at(const Beneath& at) = 0;
  virtual FileInfo stat_at(const Beneath& at) = 0;
  virtual Status unlink_at(const Beneath& at) = 0;
  virtual Status rename_at(const Beneath& from, const Beneath& to) = 0;
  // A handle of the folder for the *_from operations, or -1 where the filesystem has none
  // (they then resolve as open_read_at and list_dir_at do).
  virtual int hold_root(const std::string& root) {
    (void)root;
    return -1;
  }
  virtual Result<std::unique_ptr<ReadableFile>> open_read_from(int root, const Beneath& at) {
    (void)root;
    return open_read_at(at);
  }
  virtual Result<std::vector<DirEntry>> list_dir_from(int root, const Beneath& at) {
    (void)root;
    return list_dir_at(at);
  }
  // As list_dir_from, but the entries may carry their types only (no time or size): what
  // the folder's listing itself says, without a look at every entry.
  virtual Result<std::vector<DirEntry>> list_types_from(int root, const Beneath& at) {
    return list_dir_from(root, at);
  }
  // As open_read_from, refusing anything but a regular file (told by the open handle).
  virtual Result<OpenedFile> open_file_from(int root, const Beneath& at);
};

// An approved root held open for a run of opens beneath it (a search's every file), so each
// resolves from this one handle instead of opening the root by name again. The checks are
// those of open_read_at and list_dir_at; a path beneath another root goes through them.
class OpenRoot {
 public:
  OpenRoot(Filesystem& fs, std::string root);
  ~OpenRoot();
  OpenRoot(const OpenRoot&) = delete;
  OpenRoot& operator=(const OpenRoot&) = delete;

  Result<std::unique_ptr<ReadableFile>> open_read(const Beneath& at) const;
  Result<std::vector<DirEntry>> list_dir(const Beneath& at) const;
  // The same checks; entries may hold their types only (see list_types_from).
  Result<std::vector<DirEntry>> list_types(const Beneath& at) const;
  // The same checks as open_read; anything but a regular file is refused (see open_file_from).
  Result<OpenedFile> open_file(const Beneath& at) const;
  // The root's descriptor, or -1 when it is not held (for a thread that keeps it, see
  // own_descriptor_table).
  int descriptor() const { return fd_; }

 private:
  Filesystem& fs_;
  BeneathFilesystem* own_;
  std::string root_;
  int fd_ = -1;
};

// The operations, through the filesystem's own BeneathFilesystem; a filesystem without one
// (a test's stand-in built on the plain operations) gets each component checked by name.
// Opens anything but a link without blocking on a FIFO; the caller checks info().
Result<std::unique_ptr<ReadableFile>> open_read_at(Filesystem& fs, const Beneath& at);
// Refuses anything but a regular file before a byte is written.
Result<std::unique_ptr<WritableFile>> open_write_at(Filesystem& fs, const Beneath& at, WriteOpen how,
                                                    unsigned mode = 0644);
// mkdir -p below the root; every level must end up a real folder.
Status make_dirs_at(Filesystem& fs, const Beneath& at, unsigned mode = 0755);
Result<std::vector<DirEntry>> list_dir_at(Filesystem& fs, const Beneath& at);
// The entry itself (lstat); one below a link reads as not existing.
FileInfo stat_at(Filesystem& fs, const Beneath& at);
Status unlink_at(Filesystem& fs, const Beneath& at);
Status rename_at(Filesystem& fs, const Beneath& from, const Beneath& to);

// Replaces the file with `data` through a new temporary sibling, flushed and renamed over
// it, every step beneath the root. On failure the temporary is removed.
Status atomic_write_at(Filesystem& fs, const Beneath& at, std::string_view data, unsigned mode = 0644);

}  // namespace host::fs
