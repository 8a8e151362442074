/*
 * Reads the files of a skill package into hashed resources, walking its folders depth first
 * beneath one held handle of the root. Each entry passes the link, name and size checks on its way
 * in, and the first refusal or read error ends the walk with nothing returned. The walk keeps the
 * file count and byte total across all folders, so the package limits apply to the whole tree. The
 * files are sorted at the end, because they are gathered in listing order.
 */
#include "services/config_sync/domains_capture/package_reads.hpp"

#include <algorithm>

#include "core/base/case.hpp"
#include "core/fs/beneath.hpp"
#include "domain/user_skills/package.hpp"
#include "services/config_sync/crypto/sealed.hpp"

namespace host::config_sync::domains_capture {
namespace {

using user_skills::is_skill_md;
using user_skills::skill_invalid;
using user_skills::skill_limit_exceeded;

// The store's checks of a file's path below the package, component by component.
Status check_relative(std::string_view relative) {
  // The bound includes the end of the path so that empty parts are checked too: "a//b" gives "a",
  // "", "b", and "a/" gives "a" and "".
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    if (auto st = user_skills::check_package_part(relative.substr(at, end - at)); !st) return st;
    at = end + 1;
  }
  return {};
}

// Keeps references to the root path and the key, so both must outlive the walk.
class PackageWalk {
 public:
  PackageWalk(const std::string& root, const crypto::Key& key, fs::Filesystem& fs)
      : root_(root), held_(fs, root), key_(key) {}

  Status walk(const std::string& relative) {
    if (files.size() > user_skills::kMaxPackageFiles) return skill_limit_exceeded("skill package contains too many files");
    // The folder's own entry types: a plain file needs no look of its own before it is opened.
    auto entries = held_.list_types(fs::Beneath{root_, relative});
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      const std::string path = relative.empty() ? e.name : relative + "/" + e.name;
      if (e.is_symlink) return skill_invalid("skill packages cannot contain symbolic links");
      if (e.is_dir) {
        if (auto st = walk(path); !st) return st;
        continue;
      }
      // Skipped at any depth and before the path check, so a SKILL.md counts towards neither the
      // number of files nor the bytes.
      if (is_skill_md(e.name)) continue;
      if (auto st = check_relative(path); !st) return st;
      if (auto st = read(path); !st) return st;
      if (files.size() > user_skills::kMaxPackageFiles) return skill_limit_exceeded("skill package contains too many files");
    }
    return {};
  }

  PackageResources files;

 private:
  Status read(const std::string& path) {
    // Opened as a regular file only; what its handle says is the one look at it.
    auto opened = held_.open_file(fs::Beneath{root_, path});
    if (!opened) return std::unexpected(opened.error());
    // Refused by the reported size first, so the buffer below is never sized from an oversized
    // file.
    if (opened->info.size > user_skills::kMaxResourceBytes) return skill_limit_exceeded("skill package resource is too large");
    HashedContent content;
    // One byte spare tells the end apart from a file that grew meanwhile.
    content.bytes.resize(static_cast<std::size_t>(opened->info.size) + 1);
    std::size_t got = 0;
    for (;;) {
      // The buffer grows before a read could be asked for zero bytes, whose result of 0 would look
      // like the end. A file of 100 bytes starts with 101: the first read may bring 100 and the
      // next finds the end with one byte still free. If the file grew and filled all 101, the
      // buffer goes to 202, but never past one byte over the limit, which is enough to tell that
      // the file is too large.
      if (got == content.bytes.size()) {
        if (got > user_skills::kMaxResourceBytes) return skill_limit_exceeded("skill package resource is too large");
        content.bytes.resize(std::min<std::size_t>(got * 2, user_skills::kMaxResourceBytes + 1));
      }
      auto n = opened->file->read(reinterpret_cast<char*>(content.bytes.data()) + got, content.bytes.size() - got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    content.bytes.resize(got);
    if (got > user_skills::kMaxResourceBytes) return skill_limit_exceeded("skill package resource is too large");
    total_ += got;  // each resource is capped, so this cannot wrap
    if (total_ > user_skills::kMaxPackageBytes) return skill_limit_exceeded("skill package is too large");
    content.id = crypto::derive_resource_id(
        key_, std::string_view(reinterpret_cast<const char*>(content.bytes.data()), content.bytes.size()));
    files.emplace_back(path, std::move(content));
    return {};
  }

  const std::string& root_;
  fs::OpenRoot held_;
  const crypto::Key& key_;
  std::uint64_t total_ = 0;
};

}  // namespace

Result<PackageResources> read_package_resources(const std::string& root, const crypto::Key& vault_key,
                                                fs::Filesystem& fs) {
  PackageWalk walk(root, vault_key, fs);
  if (auto st = walk.walk(""); !st) return std::unexpected(st.error());
  // Ordered by the bytes of the whole path, not folder by folder: "a-b" comes before "a/b", since
  // '-' sorts below '/'.
  std::sort(walk.files.begin(), walk.files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::move(walk.files);
}

}  // namespace host::config_sync::domains_capture
