// Page cursors and page sizes of the listings.
#include <charconv>
#include <limits>

#include "domain/plugin_sessions/plugin_sessions.hpp"

namespace host::plugin_sessions {

Result<std::uint64_t> read_offset_cursor(const Json* cursor) {
  if (!cursor) return 0;
  if (!cursor->is_string()) return std::unexpected(invalid("cursor must be a string"));
  std::string_view text = cursor->get_ref<const std::string&>();
  // from_chars takes no plus sign, so one is dropped here; a second one fails below.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits: "12a" stops early, "-1" does not parse, and a
  // too large number sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(invalid("cursor is invalid"));
  return value;
}

Result<std::int64_t> read_page_limit(const Json& params, std::string_view name, std::int64_t fallback,
                                     std::int64_t maximum) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  if (!it->is_number_unsigned()) return std::unexpected(invalid(std::string(name) + " must be a number"));
  const std::uint64_t v = it->get<std::uint64_t>();
  // Zero and values above the maximum are errors; they are not clamped.
  if (v == 0 || v > static_cast<std::uint64_t>(maximum))
    return std::unexpected(limit(std::string(name) + " must be 1.." + std::to_string(maximum)));
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against max - b avoids the overflow that testing a + b would run into, so a huge
  // cursor cannot wrap round to a small one.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace host::plugin_sessions
