/*
 * Unpacks a stored zip by stepping from one local header to the next, starting at offset 0. An
 * entry passes the checks on bounds, name, method, limits, path and place before it is written.
 * Clashes between entries are found by looking at what earlier ones left on disk, so `dest` should
 * start out empty and entries must be handled in archive order.
 */
#include <algorithm>
#include <cstring>

#include "core/base/utf8.hpp"
#include "domain/plugins/package/package.hpp"

namespace host::plugins::package {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kEndRecordSize = 22;

// Reads little-endian: the bytes 50 4b 03 04 give 0x04034b50. Going through unsigned char stops a
// byte such as 0xff from being sign-extended over the others. The caller makes sure that four
// bytes are there.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

Status write_entry(fs::Filesystem& fs, const std::string& path, std::string_view data) {
  // An archive may hold a/b.txt without an entry for a/, so the parent folders are made here.
  if (auto ok = fs::create_dirs(fs, fs::parent_of(path)); !ok) return ok;
  // Never through a link: the staging folder holds only what this walk made.
  auto file = fs.open_write(path, true, false);
  if (!file) return std::unexpected(file.error());
  if (auto ok = (*file)->append(data); !ok) return ok;
  // The result of closing is passed on, so a failure reported only then still fails the
  // extraction.
  return (*file)->close();
}

// An entry must not need a folder where an earlier entry left a file, nor a file where one
// left a folder: the package is malformed then, and says which entry clashes.
Status check_entry_place(fs::Filesystem& fs, const std::string& dest, const std::string& target, bool folder,
                         std::string_view name) {
  std::string relative = target.substr(std::min(dest.size(), target.size()));  // target starts with dest
  if (relative.starts_with('/')) relative.erase(0, 1);
  // Looks at the parents from the top down: for "a/b/c.txt" first "a", then "a/b". A parent that
  // does not exist yet is fine, as it is made later.
  for (std::size_t end = relative.find('/'); end != std::string::npos; end = relative.find('/', end + 1)) {
    const fs::FileInfo info = fs.stat(dest + "/" + relative.substr(0, end), false);
    if (info.exists && !info.is_dir)
      return std::unexpected(invalid("zip entry " + std::string(name) + " conflicts with the file " +
                                     relative.substr(0, end)));
  }
  if (!folder && relative.empty()) return std::unexpected(invalid("zip entry names no file"));  // "", "./"
  // The target itself comes last. A folder over a folder and a file over a file both pass; only a
  // mix of the two is refused.
  const fs::FileInfo info = fs.stat(target, false);
  if (folder && info.exists && !info.is_dir)
    return std::unexpected(invalid("zip entry " + std::string(name) + " conflicts with the file " + relative));
  if (!folder && info.is_dir)
    return std::unexpected(invalid("zip entry " + std::string(name) + " conflicts with the folder " + relative));
  return {};
}

}  // namespace

Status extract_package_zip(fs::Filesystem& fs, std::string_view archive, const std::string& dest) {
  const std::size_t length = archive.size();
  // An end record alone is 22 bytes, the smallest zip there is. Such an archive skips the loop and
  // succeeds with nothing written.
  if (length < kEndRecordSize) return std::unexpected(invalid("zip too small"));
  std::size_t pos = 0;
  std::uint64_t entries = 0, total = 0;
  // The fixed header is 30 bytes and the last field read ends at offset 30, so this condition
  // covers all the reads below.
  while (pos + kLocalHeaderSize <= length) {
    const std::uint32_t signature = u32_at(archive, pos);
    // Either signature means that the entries are over; anything else in place of a local header
    // is an error.
    if (signature == kCentralHeader || signature == kEndRecord) break;
    if (signature != kLocalHeader) return std::unexpected(invalid("bad zip local header"));
    const std::uint16_t method = u16_at(archive, pos + 8);
    const std::uint64_t compressed = u32_at(archive, pos + 18);
    const std::uint64_t uncompressed = u32_at(archive, pos + 22);
    const std::size_t name_length = u16_at(archive, pos + 26);
    const std::size_t extra_length = u16_at(archive, pos + 28);
    // Added up in 64 bits. At pos 0 with a name of 8 bytes, no extra field and 100 data bytes,
    // data starts at 38 and ends at 138, where the next header is expected.
    const std::uint64_t data_start = pos + kLocalHeaderSize + name_length + extra_length;
    const std::uint64_t data_end = data_start + compressed;
    // Must come before the name and data are cut out: both lie before data_end, so this one test
    // keeps them inside the archive.
    if (data_end > length) return std::unexpected(invalid("zip entry truncated"));
    std::string_view name = archive.substr(pos + kLocalHeaderSize, name_length);
    if (!base::is_valid_utf8(name)) return std::unexpected(invalid("zip name not utf8"));
    // Stored data is written as it stands; there is no decompression step.
    if (method != 0) return std::unexpected(invalid("only store-compressed kivplug supported"));
    total += uncompressed;
    if (total > kMaxPackageBytes) return std::unexpected(invalid("package exceeds 50MB limit"));
    // Folder entries count as well: number 2000 passes, number 2001 is refused.
    if (++entries > kMaxPackageFiles) return std::unexpected(invalid("too many files in package"));
    auto target = check_package_path(dest, name);
    if (!target) return std::unexpected(target.error());
    // Taken from the raw name, because check_package_path drops the trailing slash: "lib/" becomes
    // dest/lib.
    const bool folder = !name.empty() && name.back() == '/';
    if (auto ok = check_entry_place(fs, dest, *target, folder, name); !ok) return ok;
    if (folder) {
      if (auto ok = fs::create_dirs(fs, *target); !ok) return ok;
    } else {
      auto data = archive.substr(static_cast<std::size_t>(data_start), static_cast<std::size_t>(compressed));
      if (auto ok = write_entry(fs, *target, data); !ok) return ok;
    }
    pos = static_cast<std::size_t>(data_end);
  }
  return {};
}

}  // namespace host::plugins::package
