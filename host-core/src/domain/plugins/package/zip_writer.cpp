/*
 * Builds a zip in memory without compression. Local entries and central directory grow side by
 * side in two buffers, which are joined at the end and closed with the end record.
 */
#include <zlib.h>

#include "domain/plugins/package/package.hpp"

namespace host::plugins::package {
namespace {

// Writes the low byte first and ignores bits above the sixteenth.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

// The format gives name lengths and the file count 16 bits, sizes and offsets 32, so the input has
// to stay within those ranges. An empty list gives just the 22-byte end record.
std::string build_stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string local, central;
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto size = static_cast<std::uint32_t>(data.size());
    // Taken before the header is appended, as it must point at the header's first byte. After a
    // first file with a 5-byte name and 10 data bytes, the second starts at 30 + 5 + 10 = 45.
    const auto offset = static_cast<std::uint32_t>(local.size());
    put32(local, 0x04034b50);
    put16(local, 20);  // version needed
    put16(local, 0);   // flags
    put16(local, 0);   // stored
    put16(local, 0);   // time
    put16(local, 0);   // date
    put32(local, crc);
    // Compressed and uncompressed size are the same for stored data.
    put32(local, size);
    put32(local, size);
    put16(local, static_cast<std::uint32_t>(name.size()));
    put16(local, 0);  // extra
    local += name;
    local += data;

    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    put16(central, 20);  // needed
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  std::string out = local + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(files.size()));
  put16(out, static_cast<std::uint32_t>(files.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  // The central directory follows the local part directly, so that part's length is the
  // directory's offset.
  put32(out, static_cast<std::uint32_t>(local.size()));
  put16(out, 0);
  return out;
}

}  // namespace host::plugins::package
