#include <algorithm>
#include <array>
#include <cerrno>

#include "core/fs/beneath.hpp"
#include "domain/plugins/package/package.hpp"

namespace host::plugins::package {
namespace {

Error too_big() { return invalid("package exceeds 50MB limit"); }

// A link met below the root, where the listing saw none: someone swapped it in since. The
// resolution answers ELOOP for it, or EXDEV when it caught the swap leading out of the root.
Error refused_link(Error e) {
  return e.os_errno == ELOOP || e.os_errno == EXDEV ? invalid("symlinks are not allowed") : std::move(e);
}

// Copies one file, adding what it copies to `bytes`: a file that grew since the listing
// still stops at the limit.
Status copy_file(fs::Filesystem& fs, const fs::Beneath& from, const std::string& to, std::uint64_t& bytes) {
  auto in = fs::open_read_at(fs, from);
  if (!in) return std::unexpected(refused_link(std::move(in.error())));
  auto info = (*in)->info();
  if (!info) return std::unexpected(info.error());
  if (!info->is_file) return std::unexpected(not_regular());
  auto out = fs.open_write(to, true, false);
  if (!out) return std::unexpected(out.error());
  std::array<char, 1 << 16> buf;
  for (;;) {
    auto n = (*in)->read(buf.data(), std::min<std::uint64_t>(buf.size(), kMaxPackageBytes + 1 - bytes));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes += *n;
    if (bytes > kMaxPackageBytes) return std::unexpected(too_big());
    if (auto ok = (*out)->append(std::string_view(buf.data(), *n)); !ok) return ok;
  }
  return (*out)->close();
}

}  // namespace

Result<std::string> find_package_root(fs::Filesystem& fs, const std::string& extract_dir) {
  if (fs.stat(extract_dir + "/manifest.json", false).exists) return extract_dir;
  auto entries = fs.list_dir(extract_dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (!entry.is_dir || entry.is_symlink) continue;
    std::string folder = extract_dir + "/" + entry.name;
    if (fs.stat(folder + "/manifest.json", false).exists) return folder;
  }
  return std::unexpected(invalid("manifest.json missing in package"));
}

namespace {

// The source is read beneath its root and follows no link there, so a folder or file swapped
// for a link after the listing saw it is refused, not followed out of the package.
Status walk_beneath(fs::Filesystem& fs, const fs::Beneath& src, const std::string& dest, std::uint64_t& files,
                    std::uint64_t& bytes, Transfer transfer) {
  auto entries = fs::list_dir_at(fs, src);
  if (!entries) return std::unexpected(refused_link(std::move(entries.error())));
  for (const auto& entry : *entries) {
    if (entry.name == "node_modules" || entry.name == ".git") continue;
    const fs::Beneath from{src.root, src.relative.empty() ? entry.name : src.relative + "/" + entry.name};
    const std::string target = dest + "/" + entry.name;
    if (entry.is_symlink) return std::unexpected(invalid("symlinks are not allowed"));
    if (entry.is_dir) {
      if (auto ok = fs::create_dirs(fs, target); !ok) return ok;
      if (auto ok = walk_beneath(fs, from, target, files, bytes, transfer); !ok) return ok;
      continue;
    }
    if (!entry.is_file) return std::unexpected(not_regular());
    if (++files > kMaxPackageFiles) return std::unexpected(invalid("too many files in package"));
    // The listed size refuses a big file before any of it is copied; the copy then counts
    // what it really copies.
    if (bytes + entry.size > kMaxPackageBytes) return std::unexpected(too_big());
    if (auto ok = fs::create_dirs(fs, fs::parent_of(target)); !ok) return ok;
    if (transfer == Transfer::link && fs.link(from.full(), target)) {
      bytes += entry.size;
      continue;
    }
    if (auto ok = copy_file(fs, from, target, bytes); !ok) return ok;
  }
  return {};
}

}  // namespace

Status walk_package_dir(fs::Filesystem& fs, const std::string& src, const std::string& dest, std::uint64_t& files,
                        std::uint64_t& bytes, Transfer transfer) {
  return walk_beneath(fs, fs::Beneath{src, ""}, dest, files, bytes, transfer);
}

Status copy_package_dir(fs::Filesystem& fs, const std::string& src, const std::string& dest, Transfer transfer) {
  if (auto ok = fs::create_dirs(fs, dest); !ok) return ok;
  std::uint64_t files = 0, bytes = 0;
  return walk_package_dir(fs, src, dest, files, bytes, transfer);
}

namespace {

Status drop_excluded(fs::Filesystem& fs, const std::string& dir) {
  auto entries = fs.list_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string path = dir + "/" + entry.name;
    if (entry.name == "node_modules" || entry.name == ".git") {
      if (auto ok = fs.remove_tree(path); !ok) return ok;
    } else if (entry.is_dir && !entry.is_symlink) {
      if (auto ok = drop_excluded(fs, path); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

Status move_package_dir(fs::Filesystem& fs, const std::string& src, const std::string& dest) {
  if (!fs.rename(src, dest)) return copy_package_dir(fs, src, dest, Transfer::link);
  return drop_excluded(fs, dest);
}

}  // namespace host::plugins::package
