/*
 * Creates a randomly named file beside a target, with the target's mode, to be written and then
 * put in the target's place by commit. A Temporary that is destroyed without a commit closes and
 * unlinks its file; open_ marks the one object that still owes this.
 */
#include "data_relocation/temporary.hpp"

#include "base/ids.hpp"

namespace host::data_relocation {

std::string temporary_name(const std::string& target) {
  const auto slash = target.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = target.find_last_of('.');
  // A leading dot starts a hidden name, not an extension.
  const bool has_extension = dot != std::string::npos && dot > name_at;
  // "/a/b.txt" gives the stem "/a/b", while "/a/.env" and "/a.d/b" stay whole.
  std::string stem = has_extension ? target.substr(0, dot) : target;
  return stem + ".relocate-" + base::new_random_uuid();
}

Result<Temporary> Temporary::create(fs::Filesystem& fs, const std::string& target) {
  const fs::FileInfo info = fs.stat(target, false);
  if (!info.exists) return fail("read metadata of " + target + ": No such file or directory");
  std::string path = temporary_name(target);
  auto file = fs.create_new(path);
  if (!file) return std::unexpected(file.error());
  Temporary tmp(fs, target, std::move(path), std::move(*file));
  // tmp already owns the file, so a failure here unlinks it on return.
  if (auto st = fs.set_mode(tmp.path_, info.mode); !st) return std::unexpected(st.error());
  return tmp;
}

Temporary::Temporary(Temporary&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      open_(other.open_) {
  // Without this the moved-from object's destructor would unlink the file the new one holds.
  other.open_ = false;
}

Temporary::~Temporary() {
  if (open_) discard();
}

Status Temporary::commit() {
  auto st = fs::replace_with_temporary(*fs_, *file_, path_, target_);
  if (!st) discard();
  open_ = false;
  return st;
}

void Temporary::discard() {
  if (!open_) return;
  open_ = false;
  (void)file_->close();
  (void)fs_->unlink(path_);
}

}  // namespace host::data_relocation
