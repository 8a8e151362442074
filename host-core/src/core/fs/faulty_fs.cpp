/*
 * Forwards file calls to an inner filesystem and makes chosen ones return an error instead. A
 * counted operation first calls hit(), which answers 0 or an errno; on an errno, injected() builds
 * the error, otherwise the call goes on to inner_. Opened files come back wrapped in FaultyFile or
 * FaultyReadable, which report to the same owner, so the counts run across the filesystem and the
 * files opened through it. The wrappers hold a plain reference to that owner, which must therefore
 * outlive them. Counters, armed faults and actions share one mutex.
 */
#include "core/fs/faulty_fs.hpp"

#include <cstring>

namespace host::fs {
namespace {

std::unexpected<Error> injected(const char* op, const std::string& path, int err) {
  Error e(std::string(op) + " " + path + ": " + std::strerror(err));
  // The errno is kept beside the text, so callers that branch on it, as is_not_found does with
  // ENOENT, treat an injected failure like a real one.
  e.os_errno = err;
  return std::unexpected(std::move(e));
}

class FaultyFile final : public WritableFile {
 public:
  FaultyFile(FaultyFilesystem& owner, std::unique_ptr<WritableFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
  Status append(std::string_view data) override {
    // An armed Write error is answered before the short write is taken, so a short write armed as
    // well stays waiting for the next append.
    if (int e = owner_.hit(Op::Write)) return injected("write", path_, e);
    long keep = owner_.take_short_write();
    if (keep >= 0) {
      // The kept length is capped at the data: with keep 5, a 3-byte append stores all 3 bytes and
      // still reports ENOSPC, while a 10-byte one stores 5.
      auto part = data.substr(0, std::min<std::size_t>(static_cast<std::size_t>(keep), data.size()));
      if (auto st = inner_->append(part); !st) return st;
      return injected("write", path_, ENOSPC);
    }
    return inner_->append(data);
  }
  Status sync() override {
    if (int e = owner_.hit(Op::Sync)) return injected("fsync", path_, e);
    return inner_->sync();
  }
  Status close() override {
    if (int e = owner_.hit(Op::Close)) {
      (void)inner_->close();
      return injected("close", path_, e);
    }
    return inner_->close();
  }
  // Locking has no Op, so it is neither counted nor made to fail here.
  Result<bool> lock_exclusive() override { return inner_->lock_exclusive(); }

 private:
  FaultyFilesystem& owner_;
  std::unique_ptr<WritableFile> inner_;
  std::string path_;
};

class FaultyReadable final : public ReadableFile {
 public:
  FaultyReadable(FaultyFilesystem& owner, std::unique_ptr<ReadableFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Shares the Read counter with read_at, read_file and read_range, so an armed nth Read may
    // land on any of them.
    if (int e = owner_.hit(Op::Read)) return injected("read", path_, e);
    return inner_->read(buf, n);
  }
  Result<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) override {
    if (int e = owner_.hit(Op::Read)) return injected("read", path_, e);
    return inner_->read_at(buf, n, offset);
  }
  Result<FileInfo> info() override {
    if (int e = owner_.hit(Op::Fstat)) return injected("stat", path_, e);
    return inner_->info();
  }

 private:
  FaultyFilesystem& owner_;
  std::unique_ptr<ReadableFile> inner_;
  std::string path_;
};

}  // namespace

void FaultyFilesystem::fail(Op op, int nth, int err) {
  std::lock_guard lock(mu_);
  // The call number is absolute: after 3 calls, nth 1 arms call 4 and nth 2 arms call 5. Each Op
  // holds one armed error, so arming it again replaces the earlier one.
  armed_[op] = {counts_[op] + nth, err};
}

void FaultyFilesystem::short_write(std::size_t keep) {
  std::lock_guard lock(mu_);
  short_keep_ = static_cast<long>(keep);
}

void FaultyFilesystem::before(Op op, int nth, std::function<void()> action) {
  std::lock_guard lock(mu_);
  actions_[op] = {counts_[op] + nth, std::move(action)};
}

void FaultyFilesystem::clear() {
  std::lock_guard lock(mu_);
  // Only what is armed goes; counts_ stays, so calls() keeps its totals and later arming still
  // counts from them.
  armed_.clear();
  actions_.clear();
  short_keep_ = -1;
}

int FaultyFilesystem::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

int FaultyFilesystem::hit(Op op) {
  std::function<void()> action;
  int err = 0;
  {
    std::lock_guard lock(mu_);
    // Counting and matching happen under one lock, so concurrent callers get distinct numbers and
    // just one of them meets an armed call.
    int n = ++counts_[op];
    if (auto a = actions_.find(op); a != actions_.end() && a->second.first == n) {
      // The action is taken out of the map before it runs, so a call of the same Op made from
      // inside it gets a higher number and does not start it again.
      action = std::move(a->second.second);
      actions_.erase(a);
    }
    if (auto it = armed_.find(op); it != armed_.end() && it->second.first == n) {
      err = it->second.second;
      armed_.erase(it);
    }
  }
  if (action) action();  // unlocked: the action may itself use the file system
  // When an action and an error are armed for the same call, the action has already run by the
  // time the error is returned.
  return err;
}

long FaultyFilesystem::take_short_write() {
  std::lock_guard lock(mu_);
  // Reading and resetting under the same lock makes the short write one-shot: a single append gets
  // the length and later ones see -1.
  long keep = short_keep_;
  short_keep_ = -1;
  return keep;
}

Result<std::string> FaultyFilesystem::read_file(const std::string& path, bool follow_links) {
  // The inherited read_file_into comes through this override, so it too counts as one Read.
  if (int e = hit(Op::Read)) return injected("read", path, e);
  return inner_.read_file(path, follow_links);
}

Result<std::string> FaultyFilesystem::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  if (int e = hit(Op::Read)) return injected("read", path, e);
  return inner_.read_range(path, offset, length);
}

Result<std::unique_ptr<WritableFile>> FaultyFilesystem::open_write(const std::string& path, bool truncate,
                                                                   bool follow_links) {
  if (int e = hit(Op::OpenWrite)) return injected("open", path, e);
  auto inner = inner_.open_write(path, truncate, follow_links);
  // A real failure of the inner open is passed on unchanged, though the call has already been
  // counted.
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<FaultyFile>(*this, std::move(*inner), path);
}

Status FaultyFilesystem::truncate(const std::string& path, std::uint64_t size) {
  if (int e = hit(Op::Truncate)) return injected("truncate", path, e);
  return inner_.truncate(path, size);
}

Status FaultyFilesystem::rename(const std::string& from, const std::string& to) {
  if (int e = hit(Op::Rename)) return injected("rename", from + " -> " + to, e);
  return inner_.rename(from, to);
}

Status FaultyFilesystem::set_mode(const std::string& path, unsigned mode) {
  if (int e = hit(Op::SetMode)) return injected("chmod", path, e);
  return inner_.set_mode(path, mode);
}

Status FaultyFilesystem::link(const std::string& from, const std::string& to) {
  if (int e = hit(Op::Link)) return injected("link", from + " -> " + to, e);
  return inner_.link(from, to);
}

Status FaultyFilesystem::unlink(const std::string& path) {
  if (int e = hit(Op::Unlink)) return injected("unlink", path, e);
  return inner_.unlink(path);
}

Status FaultyFilesystem::remove_dir(const std::string& path) {
  if (int e = hit(Op::RemoveDir)) return injected("rmdir", path, e);
  return inner_.remove_dir(path);
}

Status FaultyFilesystem::mkdir(const std::string& path) {
  if (int e = hit(Op::Mkdir)) return injected("mkdir", path, e);
  return inner_.mkdir(path);
}

Status FaultyFilesystem::sync_dir(const std::string& path) {
  if (int e = hit(Op::SyncDir)) return injected("fsync", path, e);
  return inner_.sync_dir(path);
}

Result<std::vector<DirEntry>> FaultyFilesystem::list_dir(const std::string& path) {
  if (int e = hit(Op::List)) return injected("list", path, e);
  return inner_.list_dir(path);
}

Result<std::vector<std::string>> FaultyFilesystem::list_names(const std::string& path) {
  // Uses the same counter as list_dir; a test arming List need not know which of the two the code
  // under test calls.
  if (int e = hit(Op::List)) return injected("list", path, e);
  return inner_.list_names(path);
}

Result<bool> FaultyFilesystem::remove_unless_locked(const std::string& path) {
  // Counted as one Unlink. The removal then happens wholly inside inner_, so it does not pass
  // through unlink() above and is not counted twice.
  if (int e = hit(Op::Unlink)) return injected("unlink", path, e);
  return inner_.remove_unless_locked(path);
}

// Uncounted, since a FileInfo has no place for an error; metadata failures can be injected through
// Fstat on an open file.
FileInfo FaultyFilesystem::stat(const std::string& path, bool follow_links) { return inner_.stat(path, follow_links); }

Result<std::unique_ptr<ReadableFile>> FaultyFilesystem::open_read(const std::string& path, bool follow_links) {
  if (int e = hit(Op::OpenRead)) return injected("open", path, e);
  auto inner = inner_.open_read(path, follow_links);
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<FaultyReadable>(*this, std::move(*inner), path);
}

Result<std::unique_ptr<WritableFile>> FaultyFilesystem::create_new(const std::string& path) {
  // The inherited create_new_beneath ends in this call, so it is counted as CreateNew as well.
  if (int e = hit(Op::CreateNew)) return injected("create", path, e);
  auto inner = inner_.create_new(path);
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<FaultyFile>(*this, std::move(*inner), path);
}

Result<std::string> FaultyFilesystem::read_link(const std::string& path) {
  if (int e = hit(Op::ReadLink)) return injected("readlink", path, e);
  return inner_.read_link(path);
}

Status FaultyFilesystem::symlink(const std::string& target, const std::string& path) {
  if (int e = hit(Op::Symlink)) return injected("symlink", path, e);
  return inner_.symlink(target, path);
}

Result<std::string> FaultyFilesystem::canonical(const std::string& path) {
  if (int e = hit(Op::Canonical)) return injected("canonicalize", path, e);
  return inner_.canonical(path);
}

Status FaultyFilesystem::remove_tree(const std::string& path) {
  if (int e = hit(Op::RemoveTree)) return injected("remove", path, e);
  return inner_.remove_tree(path);
}

Result<std::unique_ptr<ReadableFile>> FaultyFilesystem::open_read_at(const Beneath& at) {
  if (int e = hit(Op::OpenRead)) return injected("open", at.full(), e);
  // The fs:: prefix picks the free function, which the member of the same name would otherwise
  // hide; the walk then runs on inner_.
  auto inner = fs::open_read_at(inner_, at);
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<FaultyReadable>(*this, std::move(*inner), at.full());
}

Result<std::unique_ptr<WritableFile>> FaultyFilesystem::open_write_at(const Beneath& at, WriteOpen how, unsigned mode) {
  // The open mode decides the counter: create_new matches faults armed for CreateNew, any other
  // mode those for OpenWrite, in line with the path-based calls.
  if (int e = hit(how == WriteOpen::create_new ? Op::CreateNew : Op::OpenWrite))
    return injected(how == WriteOpen::create_new ? "create" : "open", at.full(), e);
  auto inner = fs::open_write_at(inner_, at, how, mode);
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<FaultyFile>(*this, std::move(*inner), at.full());
}

Status FaultyFilesystem::make_dirs_at(const Beneath& at, unsigned mode) {
  // One Mkdir is counted for the whole request, however many folders the inner call has to make.
  if (int e = hit(Op::Mkdir)) return injected("mkdir", at.full(), e);
  return fs::make_dirs_at(inner_, at, mode);
}

Result<std::vector<DirEntry>> FaultyFilesystem::list_dir_at(const Beneath& at) {
  if (int e = hit(Op::List)) return injected("list", at.full(), e);
  return fs::list_dir_at(inner_, at);
}

FileInfo FaultyFilesystem::stat_at(const Beneath& at) { return fs::stat_at(inner_, at); }

Status FaultyFilesystem::unlink_at(const Beneath& at) {
  if (int e = hit(Op::Unlink)) return injected("unlink", at.full(), e);
  return fs::unlink_at(inner_, at);
}

Status FaultyFilesystem::rename_at(const Beneath& from, const Beneath& to) {
  if (int e = hit(Op::Rename)) return injected("rename", from.full() + " -> " + to.full(), e);
  return fs::rename_at(inner_, from, to);
}

}  // namespace host::fs
