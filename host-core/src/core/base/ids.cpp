/*
 * Checks and quotes ids and makes random UUIDs. Both UUID makers fill sixteen bytes and hand them
 * to one formatter; the strict one returns none when OpenSSL's generator fails, while the other
 * then draws its bytes from std::random_device.
 */
#include "core/base/ids.hpp"

#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace host::base {

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdLength) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quote_id(std::string_view id) {
  std::string out = "\"";
  for (unsigned char c : id) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Sets the version (4) and variant bits and writes the lower-case hyphenated form.
std::string format_uuid_v4(unsigned char (&b)[16]) {
  // Overwrites the caller's bytes: byte 6 keeps its low four bits and byte 8 its low six, so 0xFF
  // in both becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> try_random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  return format_uuid_v4(b);
}

std::string new_random_uuid() {
  if (auto id = try_random_uuid()) return std::move(*id);
  // Ids only have to be unique, not secret: the system's own source will do.
  unsigned char b[16];
  std::random_device rd;
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  return format_uuid_v4(b);
}

}  // namespace host::base
