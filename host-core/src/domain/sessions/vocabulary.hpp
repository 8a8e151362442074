#pragma once
// The words a session's settings may take, their checks and their normal forms.
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace host::sessions {

// "plan" and "chat" give "plan", "goal" stays, anything else (and none) gives "agent".
std::string normalize_session_mode(const std::optional<std::string>& mode);
// Trimmed and ASCII lower-cased; "general", "code" or "design", any other text "general".
std::optional<std::string> normalize_vode_mode(const std::optional<std::string>& mode);
inline std::string default_thinking_level() { return "off"; }

bool is_valid_thinking_level(std::string_view level);
Status validate_thinking_level(std::string_view level);
bool is_valid_permission_mode(std::string_view mode);
Status validate_permission_mode(std::string_view mode);

// A placeholder title: after trimming, empty or one of the default titles.
bool is_default_title(std::string_view title);

// Trimmed, non-empty, at most 80 characters; gives the trimmed title.
inline constexpr std::size_t kMaxTitleChars = 80;
Result<std::string> validate_session_title(std::string_view title);

}  // namespace host::sessions
