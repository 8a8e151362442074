#pragma once
// What the shell sees of a transcript entry when it asks for a content limit: texts, thinking
// and tool values cut to a character budget, with markers where something was left out.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/messages.hpp"
#include "core/records/transcript.hpp"

namespace host::sessions {

inline constexpr std::string_view kShortTruncationMarker = "[truncated for display]";
inline constexpr std::size_t kMaxDisplayItems = 256;

// A display copy of the value under one character budget shared by the whole walk; at most
// 256 elements or members per container.
nlohmann::json truncate_json_for_display(const nlohmann::json& value, std::uint64_t& budget);

records::UiMessage build_content_limited_message(records::MessageRecord entry, std::uint64_t limit);

// A plan or goal submission: a page that holds one brings its approvals along.
constexpr bool is_plan_submission(std::string_view tool_name) {
  return tool_name == "SubmitPlan" || tool_name == "SubmitGoal";
}

// The call id of a message that submits a plan or goal, else null.
inline const std::string* plan_submission_call_id(const records::UiMessage& message) {
  if (!message.toolName || !is_plan_submission(*message.toolName) || !message.toolCallId) return nullptr;
  return &*message.toolCallId;
}

// The shell's view of every entry that carries a message exchanged between sessions, by id;
// a later entry of an id replaces an earlier one.
std::map<std::string, records::UiMessage> collect_session_message_views(
    const std::vector<records::MessageRecord>& entries);

// The joined texts of an entry's text blocks.
std::string message_text(const records::MessageRecord& entry);

}  // namespace host::sessions
