// Text members: trimmed and bounded, optional, or read as they are.
#include "core/base/utf8.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"

namespace host::plugin_sessions {
namespace {

std::string too_long(std::string_view name, std::size_t maximum) {
  return std::string(name) + " exceeds " + std::to_string(maximum) + " characters";
}

}  // namespace

// Trimming comes before measuring, so blanks at the ends do not count against the maximum. The
// result is a copy of its own because the text is often a view into a temporary from text_member.
Result<std::string> required_text(std::string_view text, std::string_view name, std::size_t maximum) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::unexpected(invalid(std::string(name) + " must not be empty"));
  if (base::count_chars(trimmed) > maximum) return std::unexpected(limit(too_long(name, maximum)));
  return std::string(trimmed);
}

Result<std::optional<std::string>> optional_text(const std::optional<std::string>& text, std::string_view name,
                                                 std::size_t maximum) {
  // Nothing is trimmed here, and an empty text passes and stays distinct from an absent one.
  if (text && base::count_chars(*text) > maximum) return std::unexpected(limit(too_long(name, maximum)));
  return text;
}

Result<std::optional<std::string>> read_source_label(const Json& params) {
  // Only a missing member counts as absent; a sourceLabel of null reaches the type test below and
  // is refused.
  if (!params.is_object() || !params.contains("sourceLabel")) return std::optional<std::string>();
  const Json& v = params["sourceLabel"];
  if (!v.is_string()) return std::unexpected(invalid("sourceLabel must be a string"));
  auto text = v.get<std::string>();
  if (base::count_chars(text) > 200) return std::unexpected(limit("sourceLabel exceeds 200 characters"));
  return std::optional<std::string>(std::move(text));
}

// A wrong type is not reported here; passed on to required_text it shows up as "must not be
// empty".
std::string text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace host::plugin_sessions
