/*
 * Packs a paging position into one base64 text and reads it back; text that fails a step of the
 * decoding gives no cursor instead of a repaired one.
 */
#include <cctype>
#include <charconv>

#include "core/base/base64.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugin_usage/plugin_usage.hpp"

namespace host::plugin_usage {
namespace {

constexpr std::string_view kPrefix = "v1:";

// An optional sign and at least one decimal digit, within the signed 64-bit range.
std::optional<std::int64_t> parse_end_time(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // from_chars reads a minus but no plus, so a leading plus is dropped here. The digit loop has
  // already turned away a doubled sign such as "+-5".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits sets ec, so it is refused and not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string encode_turn_cursor(const TurnCursor& cursor) {
  return base::base64_encode(std::string(kPrefix) + std::to_string(cursor.ended_at) + ":" + cursor.turn_id);
}

std::optional<TurnCursor> decode_turn_cursor(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes || !base::is_valid_utf8(*bytes) || !bytes->starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(*bytes).substr(kPrefix.size());
  // Split at the first colon: the number holds none, while a turn id may. "1700:t:1" gives 1700
  // and "t:1".
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ended_at = parse_end_time(rest.substr(0, colon));
  const std::string_view turn_id = rest.substr(colon + 1);
  if (!ended_at || turn_id.empty()) return std::nullopt;
  return TurnCursor{*ended_at, std::string(turn_id)};
}

}  // namespace host::plugin_usage
