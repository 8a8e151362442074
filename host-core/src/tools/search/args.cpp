/*
 * Turns raw JSON arguments into values a search can use: an unusable count falls back silently,
 * while a bad glob pattern becomes an error result.
 */
#include "tools/search/args.hpp"

#include <algorithm>

namespace host::tools {

std::size_t read_limit(const nlohmann::json& args, std::string_view key, std::size_t fallback, std::size_t largest) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  // Fractions and negatives do not count.
  if (it == args.end() || !it->is_number_integer()) return fallback;
  // The sign has to be ruled out before the unsigned read below, where -1 would wrap to 2^64-1 and
  // come out as `largest`.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return fallback;
  const auto value = it->get<std::uint64_t>();
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(value, largest));
  return limit == 0 ? fallback : limit;
}

hashline::ToolResult<GlobMatcher> compile_glob_filter(std::string_view pattern) {
  auto matcher = GlobMatcher::compile(pattern, Backslash::separator);
  if (!matcher) return hashline::tool_error("INVALID_ARGUMENT", matcher.error());
  return std::move(*matcher);
}

}  // namespace host::tools
