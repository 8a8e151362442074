/*
 * Gives a relocated file a temporary sibling to be written to, and clears away siblings left
 * behind in the data folder. After create, open_ records whether the sibling still has to be
 * removed, so a caller that returns early leaves the cleanup to the destructor. The sweep knows
 * leftovers only by the ending that temporary_name gives them, so the marker and the UUID form
 * must stay the same in both.
 */
#include "services/data_relocation/temporary.hpp"

#include "core/base/ids.hpp"

namespace host::data_relocation {

// "/d/app.json" gives "/d/app.relocate-<uuid>". In "/d.x/app" the last dot lies before name_at, so
// the whole path is kept as the stem.
std::string temporary_name(const std::string& target) {
  const auto slash = target.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = target.find_last_of('.');
  // A leading dot starts a hidden name, not an extension.
  const bool has_extension = dot != std::string::npos && dot > name_at;
  std::string stem = has_extension ? target.substr(0, dot) : target;
  return stem + ".relocate-" + base::new_random_uuid();
}

Result<Temporary> Temporary::create(fs::Filesystem& fs, const std::string& target) {
  const fs::FileInfo info = fs.stat(target, false);
  if (!info.exists) return fail("read metadata of " + target + ": No such file or directory");
  std::string path = temporary_name(target);
  auto file = fs.create_new(path);
  if (!file) return std::unexpected(file.error());
  // tmp owns the file before the mode is set, so a failing set_mode removes it again through the
  // destructor.
  Temporary tmp(fs, target, std::move(path), std::move(*file));
  if (auto st = fs.set_mode(tmp.path_, info.mode); !st) return std::unexpected(st.error());
  return tmp;
}

Temporary::Temporary(Temporary&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      open_(other.open_) {
  // Otherwise the moved-from object's destructor would unlink the file the new owner still writes.
  other.open_ = false;
}

Temporary::~Temporary() {
  if (open_) discard();
}

Status Temporary::commit() {
  auto st = fs::replace_with_temporary(*fs_, *file_, path_, target_);
  // Must come before open_ is cleared, since discard does nothing once it is false.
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

namespace host::data_relocation {
namespace {

bool ends_with_temporary_marker(std::string_view name) {
  constexpr std::string_view kMarker = ".relocate-";
  constexpr std::size_t kUuid = 36;
  // At least 10 + 36 = 46 characters, which also keeps the subtractions below from wrapping.
  if (name.size() < kMarker.size() + kUuid) return false;
  if (name.substr(name.size() - kUuid - kMarker.size(), kMarker.size()) != kMarker) return false;
  const std::string_view uuid = name.substr(name.size() - kUuid);
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void sweep_relocation_leftovers(fs::Filesystem& fs, const std::string& data_dir) {
  // The folders whose files a relocation rewrites.
  for (const char* folder : {"", "/sessions", "/agent-capabilities", "/plugins", "/plugins/market"}) {
    const std::string dir = data_dir + folder;
    // Names first: only a leftover's name is looked at further, so a folder of many
    // transcripts costs no look at each.
    auto names = fs.list_names(dir);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!ends_with_temporary_marker(name)) continue;
      const std::string path = dir + "/" + name;
      if (fs.stat(path, false).is_file) (void)fs.unlink(path);
    }
  }
}

}  // namespace host::data_relocation
