#include <charconv>
#include <limits>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "plugin_sessions/plugin_sessions.hpp"

namespace host::plugin_sessions {
namespace {

constexpr std::size_t kMaxPayloadBytes = 32u * 1024 * 1024;
constexpr std::size_t kMaxDepth = 8;

// Depth of a value, stopping early once it passes the bound.
std::size_t depth_of(const Json& v, std::size_t bound) {
  if (!(v.is_array() || v.is_object()) || v.empty()) return 1;
  std::size_t deepest = 0;
  for (const auto& child : v) {
    deepest = std::max(deepest, depth_of(child, bound));
    if (deepest >= bound) break;
  }
  return 1 + deepest;
}

std::string too_long(std::string_view name, std::size_t maximum) {
  return std::string(name) + " exceeds " + std::to_string(maximum) + " characters";
}

}  // namespace

Status check_payload_limits(const Json& params) {
  if (params.dump().size() > kMaxPayloadBytes)
    return std::unexpected(limit("payload exceeds " + std::to_string(kMaxPayloadBytes / (1024 * 1024)) + " MiB"));
  if (depth_of(params, kMaxDepth + 1) > kMaxDepth)
    return std::unexpected(limit("JSON depth exceeds " + std::to_string(kMaxDepth)));
  return {};
}

Result<std::string> required_text(std::string_view text, std::string_view name, std::size_t maximum) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::unexpected(invalid(std::string(name) + " must not be empty"));
  if (base::count_chars(trimmed) > maximum) return std::unexpected(limit(too_long(name, maximum)));
  return std::string(trimmed);
}

Result<std::optional<std::string>> optional_text(const std::optional<std::string>& text, std::string_view name,
                                                 std::size_t maximum) {
  if (text && base::count_chars(*text) > maximum) return std::unexpected(limit(too_long(name, maximum)));
  return text;
}

Result<Timestamp> parse_timestamp(std::string_view text, std::string_view name) {
  const auto ms = text.empty() || base::trim(text) != text ? std::nullopt : base::try_parse_rfc3339_ms(text);
  if (!ms) return std::unexpected(invalid(std::string(name) + " must be RFC3339"));
  return Timestamp{std::string(text), *ms};
}

Result<std::uint64_t> read_offset_cursor(const Json* cursor) {
  if (!cursor) return 0;
  if (!cursor->is_string()) return std::unexpected(invalid("cursor must be a string"));
  std::string_view text = cursor->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(invalid("cursor is invalid"));
  return value;
}

Result<std::optional<std::string>> read_source_label(const Json& params) {
  if (!params.is_object() || !params.contains("sourceLabel")) return std::optional<std::string>();
  const Json& v = params["sourceLabel"];
  if (!v.is_string()) return std::unexpected(invalid("sourceLabel must be a string"));
  auto text = v.get<std::string>();
  if (base::count_chars(text) > 200) return std::unexpected(limit("sourceLabel exceeds 200 characters"));
  return std::optional<std::string>(std::move(text));
}

Result<std::int64_t> read_page_limit(const Json& params, std::string_view name, std::int64_t fallback,
                                     std::int64_t maximum) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  if (!it->is_number_unsigned()) return std::unexpected(invalid(std::string(name) + " must be a number"));
  const std::uint64_t v = it->get<std::uint64_t>();
  if (v == 0 || v > static_cast<std::uint64_t>(maximum))
    return std::unexpected(limit(std::string(name) + " must be 1.." + std::to_string(maximum)));
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace host::plugin_sessions
