#pragma once
// Raw local headers for archives the writer would never make: other methods, declared sizes
// that differ from the data, names of any bytes.
#include <cstdint>
#include <string>

namespace host::test {

inline void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string local_entry(const std::string& name, const std::string& data, std::uint16_t method = 0,
                               std::int64_t declared = -1) {
  std::string out;
  put_le(out, 0x04034b50, 4);
  put_le(out, 20, 2);
  put_le(out, 0, 2);
  put_le(out, method, 2);
  put_le(out, 0, 4);  // time, date
  put_le(out, 0, 4);  // crc, never read
  put_le(out, static_cast<std::uint32_t>(data.size()), 4);
  put_le(out, static_cast<std::uint32_t>(declared < 0 ? data.size() : declared), 4);
  put_le(out, static_cast<std::uint32_t>(name.size()), 2);
  put_le(out, 0, 2);
  return out + name + data;
}

// The 22-byte end record that closes an archive.
inline std::string end_record(std::uint16_t entries = 0) {
  std::string out;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, entries, 2);
  put_le(out, entries, 2);
  put_le(out, 0, 8);
  put_le(out, 0, 2);
  return out;
}

}  // namespace host::test
