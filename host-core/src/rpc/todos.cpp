/*
 * Builds the summary of a checklist update, as text and as JSON, and reads the stored checklist of
 * a session. The counts are made once by count_checklist_progress and passed to the functions that
 * build the summary, which do not count again, so list and progress have to belong together.
 * get_todos uses the database without locking, so its caller must hold the state lock.
 */
#include "rpc/todos.hpp"

#include <fmt/format.h>

#include "records/text_cut.hpp"
#include "scratch/text.hpp"
#include "sessions/ui_messages.hpp"

namespace host::rpc::todos {
namespace {

constexpr std::size_t kLabelChars = 80;

// White-space runs become one blank; over 80 characters, the first 79 and an ellipsis.
std::string current_label(std::string_view content) {
  std::string collapsed;
  bool in_space = false;
  for (std::size_t i = 0; i < content.size();) {
    std::size_t len = 1;
    char32_t c = scratch::decode_at(content, i, len);
    if (scratch::is_white_space(c)) {
      in_space = true;
    } else {
      // The blank is written only when another visible character follows, which drops white space
      // at both ends. "  a \n b " becomes "a b".
      if (in_space && !collapsed.empty()) collapsed += ' ';
      in_space = false;
      collapsed.append(content.substr(i, len));
    }
    i += len;
  }
  if (sessions::char_count(collapsed) <= kLabelChars) return collapsed;
  std::string cut;
  // One place is kept for the ellipsis: 80 characters stay whole, while 81 become 79 plus the
  // ellipsis, again 80.
  records::push_first_chars(cut, collapsed, kLabelChars - 1);
  return cut + "\u2026";
}

}  // namespace

ChecklistProgress count_checklist_progress(const host::todos::TodoList& list) {
  ChecklistProgress p;
  for (const auto& item : list.todos) {
    if (item.status == "completed") ++p.completed;
    if (item.status == "in_progress") ++p.in_progress;
    if (item.status == "cancelled") ++p.cancelled;
  }
  // Cancelled items do not count towards the total. Five items with two cancelled and one
  // completed give 1 of 3. The size is made signed before the subtraction.
  p.total = std::max<std::int64_t>(0, static_cast<std::int64_t>(list.todos.size()) - p.cancelled);
  return p;
}

std::string checklist_result_text(const host::todos::TodoList& list, const ChecklistProgress& progress,
                                  const std::vector<std::string>& warnings) {
  std::string text = fmt::format("Checklist updated: {}/{} completed", progress.completed, progress.total);
  if (progress.cancelled > 0) text += fmt::format(", {} cancelled", progress.cancelled);
  // Only the first item in progress is named, even if several are. A full text reads "Checklist
  // updated: 1/3 completed, 2 cancelled; current: Write tests [warning]".
  for (const auto& item : list.todos) {
    if (item.status == "in_progress") {
      text += "; current: " + current_label(item.content);
      break;
    }
  }
  for (const auto& w : warnings) text += " [" + w + "]";
  return text;
}

nlohmann::json build_checklist_content(const host::todos::TodoList& list, const ChecklistProgress& progress,
                                       const std::vector<std::string>& warnings) {
  return {{"text", checklist_result_text(list, progress, warnings)},
          {"revision", list.revision},
          {"summary",
           {{"completed", progress.completed},
            {"total", progress.total},
            {"inProgress", progress.in_progress},
            {"cancelled", progress.cancelled}}},
          {"warnings", warnings}};
}

RpcResult get_todos(state::HostState& state, const std::string& session_id) {
  if (sessions::trim_white_space(session_id).empty())
    return std::unexpected(build_error_from_str(1002, "sessionId required", "INVALID_ARGUMENT"));
  // The prefix is compared with the id as sent, and such sessions are refused before the database
  // is read.
  if (session_id.starts_with("native-kiv:")) {
    return std::unexpected(
        build_error_from_str(1002, "native Kiv sessions keep no Desktop checklist", "INVALID_ARGUMENT"));
  }
  auto list = host::todos::read_session_todos(state.db, session_id);
  if (!list) return std::unexpected(internal_error(list.error().message));
  if (!*list) return std::unexpected(build_error_from_str(1007, "session not found", "NOT_FOUND"));
  return host::todos::serialize_todo_list(**list);
}

}  // namespace host::rpc::todos
