#pragma once
// A Filesystem over the real one that fails chosen operations on cue, for fault tests.
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"

namespace host::fs {

enum class Op { Read, OpenWrite, Write, Sync, Close, Truncate, Rename, Unlink, RemoveDir, Mkdir, SyncDir, List,
              OpenRead, Fstat, CreateNew, Canonical, RemoveTree, SetMode, Link,
              ReadLink, Symlink };

class FaultyFilesystem final : public Filesystem, public BeneathFilesystem {
 public:
  explicit FaultyFilesystem(Filesystem& inner = real()) : inner_(inner) {}

  // The nth next call of `op` (1 = the very next) fails with `err`.
  void fail(Op op, int nth = 1, int err = EIO);
  // The next write stores only `keep` bytes of what it was given, then fails with ENOSPC.
  void short_write(std::size_t keep);
  // Runs `action` just before the nth next call of `op` goes ahead: someone else changing the
  // disk in the middle of an operation.
  void before(Op op, int nth, std::function<void()> action);
  void clear();
  int calls(Op op) const;

  Result<std::string> read_file(const std::string& path, bool follow_links = true) override;
  Result<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) override;
  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path, bool truncate,
                                                   bool follow_links = true) override;
  Status truncate(const std::string& path, std::uint64_t size) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status unlink(const std::string& path) override;
  Status remove_dir(const std::string& path) override;
  Status mkdir(const std::string& path) override;
  Status sync_dir(const std::string& path) override;
  Result<std::vector<DirEntry>> list_dir(const std::string& path) override;
  Result<std::vector<std::string>> list_names(const std::string& path) override;
  Result<bool> remove_unless_locked(const std::string& path) override;
  FileInfo stat(const std::string& path, bool follow_links = true) override;
  Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path, bool follow_links = true) override;
  Result<std::unique_ptr<WritableFile>> create_new(const std::string& path) override;
  Result<std::string> canonical(const std::string& path) override;
  Status remove_tree(const std::string& path) override;
  Status set_mode(const std::string& path, unsigned mode) override;
  Status link(const std::string& from, const std::string& to) override;
  Result<std::string> read_link(const std::string& path) override;
  Status symlink(const std::string& target, const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> open_read_at(const Beneath& at) override;
  Result<std::unique_ptr<WritableFile>> open_write_at(const Beneath& at, WriteOpen how, unsigned mode) override;
  Status make_dirs_at(const Beneath& at, unsigned mode) override;
  Result<std::vector<DirEntry>> list_dir_at(const Beneath& at) override;
  FileInfo stat_at(const Beneath& at) override;
  Status unlink_at(const Beneath& at) override;
  Status rename_at(const Beneath& from, const Beneath& to) override;

  // Internal: counts a call and answers the errno to fail it with, or 0.
  int hit(Op op);
  // Internal: bytes to keep from the next write, or -1 when no short write is armed.
  long take_short_write();

 private:
  Filesystem& inner_;
  mutable std::mutex mu_;
  std::map<Op, int> counts_;
  std::map<Op, std::pair<int, int>> armed_;  // op -> (call number that fails, errno)
  std::map<Op, std::pair<int, std::function<void()>>> actions_;  // op -> (call number, action)
  long short_keep_ = -1;
};

}  // namespace host::fs
