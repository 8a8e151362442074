// Package files come from outside: a FIFO or a device under a package name would stall a
// read or never end it, so only regular files are read, checked on the open handle.
#include <algorithm>

#include "domain/plugins/package/package.hpp"

namespace host::plugins::package {

Error not_regular() { return invalid("only regular files and folders are allowed"); }

Result<std::unique_ptr<fs::ReadableFile>> open_regular_file(fs::Filesystem& fs, const std::string& path,
                                                            bool follow_links) {
  // The open does not block on a FIFO, and fstat sees what was opened, not what the name
  // holds a moment later.
  auto file = fs.open_read(path, follow_links);
  if (!file) return std::unexpected(file.error());
  auto info = (*file)->info();
  if (!info) return std::unexpected(info.error());
  // A folder passes: reading it fails with the system's own error.
  if (!info->is_file && !info->is_dir) return std::unexpected(not_regular());
  return file;
}

Result<std::string> read_regular_file(fs::Filesystem& fs, const std::string& path, bool follow_links) {
  auto file = open_regular_file(fs, path, follow_links);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buf[1 << 16];
  while (out.size() <= kMaxPackageBytes) {
    auto n = (*file)->read(buf, std::min<std::size_t>(sizeof buf, kMaxPackageBytes + 1 - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace host::plugins::package
