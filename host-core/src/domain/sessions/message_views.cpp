/*
 * Cuts messages down to a display size and picks out parts of stored records for the shell.
 * Character budgets are passed by reference, so nested or neighbouring values use up one common
 * allowance. build_content_limited_message first cuts the blocks of a record, then builds the
 * message and cuts its flat fields as well.
 */
#include "domain/sessions/message_views.hpp"

#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;

// Takes the length of the text returned, not of the input, from the budget. A result of 4
// characters leaves 6 of 10; a result longer than the budget leaves 0, where a plain unsigned
// subtraction would wrap to a huge number.
std::string cut_text(std::string_view text, std::uint64_t& budget) {
  auto [out, cut] = truncate_text_for_display(text, budget);
  (void)cut;
  const std::uint64_t used = char_count(out);
  budget = used >= budget ? 0 : budget - used;
  return out;
}

// A text member cut against a budget that several blocks share.
void cut_member(Json& block, const char* name, std::uint64_t& budget) {
  auto it = block.find(name);
  if (it == block.end() || !it->is_string()) return;
  // With the budget used up, later blocks become empty strings instead of each showing a
  // truncation marker.
  if (budget == 0) {
    *it = "";
    return;
  }
  *it = cut_text(it->get_ref<const std::string&>(), budget);
}

// Works on a copy of the limit, so a long args value takes nothing away from result.
void cut_value_member(Json& block, const char* name, std::uint64_t limit) {
  auto it = block.find(name);
  if (it == block.end()) return;
  std::uint64_t budget = limit;
  *it = truncate_json_for_display(*it, budget);
}

void cut_optional_json(std::optional<Json>& value, std::uint64_t limit) {
  if (!value) return;
  std::uint64_t budget = limit;
  value = truncate_json_for_display(*value, budget);
}

}  // namespace

// Recursion shares one budget across the whole tree. Only string values use it up: member names,
// numbers, booleans and null cost nothing, which is why the item count is limited as well.
Json truncate_json_for_display(const Json& value, std::uint64_t& budget) {
  if (budget == 0) return Json(kShortTruncationMarker);
  if (value.is_string()) return Json(cut_text(value.get_ref<const std::string&>(), budget));
  if (value.is_array()) {
    Json out = Json::array();
    std::size_t copied = 0;
    for (const auto& item : value) {
      // One marker stands for the rest of the array. With a budget of 4 and a first string that
      // uses all 4 characters, the second item becomes the marker and the loop ends. An array of
      // exactly kMaxDisplayItems gets no marker unless the budget runs out first.
      if (budget == 0 || copied == kMaxDisplayItems) {
        out.push_back(kShortTruncationMarker);
        break;
      }
      out.push_back(truncate_json_for_display(item, budget));
      ++copied;
    }
    return out;
  }
  if (value.is_object()) {
    // The value tree keeps members in ascending name order, which is the order they are cut in.
    Json out = Json::object();
    std::size_t copied = 0;
    for (const auto& [name, item] : value.items()) {
      if (budget == 0 || copied == kMaxDisplayItems) {
        // An object needs a named member to show the cut, so it gets this flag in place of the
        // marker text.
        out["_truncated"] = true;
        break;
      }
      out[name] = truncate_json_for_display(item, budget);
      ++copied;
    }
    return out;
  }
  return value;
}

records::UiMessage build_content_limited_message(records::MessageRecord entry, std::uint64_t limit) {
  if (entry.blocks.is_array()) {
    // Text and thinking have separate budgets, so long thinking can't push out the answer. With a
    // limit of 100, a text block that uses 70 leaves 30 for the text blocks after it, including
    // the text of tool calls.
    std::uint64_t text_budget = limit;
    std::uint64_t thinking_budget = limit;
    for (auto& block : entry.blocks) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type == block.end() || !type->is_string()) continue;
      const auto& kind = type->get_ref<const std::string&>();
      if (kind == "thinking") {
        cut_member(block, "text", thinking_budget);
      } else if (kind == "text") {
        cut_member(block, "text", text_budget);
      } else if (kind == "tool_call") {
        cut_value_member(block, "args", limit);
        cut_value_member(block, "result", limit);
        cut_member(block, "text", text_budget);
      }
    }
  }
  auto message = build_ui_message(std::move(entry));
  // Cutting the blocks doesn't bound the message's own fields, so each of these is cut again with
  // the full limit.
  message.content = truncate_text_for_display(message.content, limit).first;
  if (message.thinking) message.thinking = truncate_text_for_display(*message.thinking, limit).first;
  cut_optional_json(message.toolArgs, limit);
  cut_optional_json(message.toolResult, limit);
  cut_optional_json(message.error, limit);
  return message;
}

std::map<std::string, records::UiMessage> collect_session_message_views(
    const std::vector<records::MessageRecord>& entries) {
  std::map<std::string, records::UiMessage> out;
  // Keeps only records whose meta has a sessionMessage member. When an id occurs twice, the later
  // entry replaces the earlier one.
  for (const auto& entry : entries)
    if (entry.meta && entry.meta->is_object() && entry.meta->contains("sessionMessage"))
      out.insert_or_assign(entry.id, build_ui_message(entry));
  return out;
}

// Joins the text blocks in order with nothing between them and without a limit; load_message_page
// uses it to show the anchor whole. Thinking and tool call blocks are left out, and blocks that
// aren't an array give an empty string.
std::string message_text(const records::MessageRecord& entry) {
  std::string out;
  if (!entry.blocks.is_array()) return out;
  for (const auto& block : entry.blocks) {
    if (!block.is_object() || block.value("type", Json()) != "text") continue;
    auto text = block.find("text");
    if (text != block.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace host::sessions
