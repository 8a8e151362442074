// RFC 3339 times as plug-ins send them.
#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"

namespace host::plugin_sessions {

Result<Timestamp> parse_timestamp(std::string_view text, std::string_view name) {
  // Blanks around the time are refused and not trimmed, so the text handed back is exactly what
  // was sent, next to its value in milliseconds.
  const auto ms = text.empty() || base::trim(text) != text ? std::nullopt : base::try_parse_rfc3339_ms(text);
  if (!ms) return std::unexpected(invalid(std::string(name) + " must be RFC3339"));
  return Timestamp{std::string(text), *ms};
}

}  // namespace host::plugin_sessions
