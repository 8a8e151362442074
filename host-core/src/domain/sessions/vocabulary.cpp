/*
 * Maps the words of a session's settings to their normal forms and checks the ones that must match
 * exactly. The normalizers fall back to a default word and cannot fail, while the validators
 * return an error. A validator's message is built from the same list as its check, so the two
 * cannot drift apart.
 */
#include "domain/sessions/vocabulary.hpp"

#include <algorithm>
#include <array>

#include "core/base/utf8.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {
namespace {

// The order here is also the order in which the error message names the words.
constexpr std::array<std::string_view, 8> kThinkingLevels = {"off", "minimal", "low", "medium",
                                                             "high", "xhigh", "max", "omit"};
constexpr std::array<std::string_view, 4> kPermissionModes = {"inherit", "ask", "accept-edits", "auto"};
// Compared byte for byte after trimming, so a title in another letter case is not a default title.
constexpr std::array<std::string_view, 12> kDefaultTitles = {
    "New task", "New chat",   "新对话",      "新對話",        "新建任务",      "新建任務",
    "새 작업",  "새 채팅",    "Yeni görev", "Yeni sohbet", "Nova conversa", "Tarefa sem título"};

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

std::string normalize_session_mode(const std::optional<std::string>& mode) {
  // An empty optional equals no string, so a missing mode falls through to "agent". Case matters
  // here, unlike in normalize_vode_mode.
  if (mode == "plan" || mode == "chat") return "plan";
  if (mode == "goal") return "goal";
  return "agent";
}

std::optional<std::string> normalize_vode_mode(const std::optional<std::string>& mode) {
  // No mode stays no mode; only a given text, even an empty one, becomes "general".
  if (!mode) return std::nullopt;
  std::string lowered(base::trim(*mode));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "code" || lowered == "design") return lowered;
  return "general";
}

bool is_valid_thinking_level(std::string_view level) { return contains(kThinkingLevels, level); }

Status validate_thinking_level(std::string_view level) {
  if (is_valid_thinking_level(level)) return {};
  return fail("thinkingLevel must be one of " + joined(kThinkingLevels));
}

bool is_valid_permission_mode(std::string_view mode) { return contains(kPermissionModes, mode); }

Status validate_permission_mode(std::string_view mode) {
  if (is_valid_permission_mode(mode)) return {};
  return fail("permissionMode must be one of " + joined(kPermissionModes));
}

bool is_default_title(std::string_view title) {
  auto trimmed = base::trim(title);
  return trimmed.empty() || contains(kDefaultTitles, trimmed);
}

Result<std::string> validate_session_title(std::string_view title) {
  auto trimmed = base::trim(title);
  if (trimmed.empty()) return fail("session title must not be empty");
  // Counts characters, not bytes, and only after trimming: 80 Hangul syllables take 240 bytes and
  // still pass.
  if (char_count(trimmed) > kMaxTitleChars)
    return fail("session title must be at most " + std::to_string(kMaxTitleChars) + " characters");
  return std::string(trimmed);
}

}  // namespace host::sessions
