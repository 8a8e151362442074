/*
 * Checks session ids byte by byte against a short ASCII list and, for a refused id, builds an
 * error that shows it quoted, so odd bytes stay visible in the message.
 */
#include "transcripts/session_id.hpp"

#include <fmt/format.h>

namespace host::transcripts {

bool is_valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quote_id(std::string_view id) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above do not turn negative, fall below 0x20 and get
  // escaped; UTF-8 text passes through unchanged.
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

Status check_session_id(std::string_view id) {
  if (is_valid_session_id(id)) return {};
  return fail("invalid session id: " + quote_id(id));
}

}  // namespace host::transcripts
