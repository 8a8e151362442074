#include "rpc/pipeline/checklist_tool.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "core/records/text_cut.hpp"
#include "rpc/transport/lines.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/session_id.hpp"

namespace host::rpc::todos {
namespace {

// Counted in characters, not bytes, and the ellipsis is part of it.
constexpr std::size_t kLabelChars = 80;

// White-space runs become one blank; over 80 characters, the first 79 and an ellipsis.
std::string current_label(std::string_view content) {
  std::string collapsed;
  // A blank is only noted here and written when the next visible character arrives, so none is
  // left at the end; the empty test drops those at the start. "  a \t b " becomes "a b".
  bool in_space = false;
  for (std::size_t i = 0; i < content.size();) {
    // decode_at is given len, and the loop then copies and skips that many bytes, so a character
    // of several bytes is kept whole.
    std::size_t len = 1;
    char32_t c = base::decode_at(content, i, len);
    if (base::is_white_space(c)) {
      in_space = true;
    } else {
      if (in_space && !collapsed.empty()) collapsed += ' ';
      in_space = false;
      collapsed.append(content.substr(i, len));
    }
    i += len;
  }
  // 80 characters pass unchanged; 81 are cut to 79 plus the ellipsis, which makes 80 again.
  if (sessions::char_count(collapsed) <= kLabelChars) return collapsed;
  std::string cut;
  records::push_first_chars(cut, collapsed, kLabelChars - 1);
  return cut + "\u2026";
}

// Measured on the monotonic clock, so setting the system time during a call does not distort the
// duration.
std::int64_t elapsed_ms(state::Instant started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(state::monotonic_now() - started).count();
}

// Makes a tool result, not an RPC error: the request itself succeeds and carries ok false. The
// code appears twice, inside content and as errorCode.
nlohmann::json tool_error(const records::ToolsExecuteParams& request, std::string_view code, std::string_view message,
                          bool denied, state::Instant started) {
  nlohmann::json out{{"toolCallId", request.toolCallId},
                     {"ok", false},
                     {"isError", true},
                     {"content", {{"error", message}, {"code", code}}},
                     {"durationMs", elapsed_ms(started)},
                     {"errorCode", code}};
  // Left out when false, so a reader must allow for its absence.
  if (denied) out["denied"] = true;
  return out;
}

nlohmann::json refusal_result(const records::ToolsExecuteParams& request, host::todos::Refusal refusal,
                              state::Instant started) {
  using host::todos::Refusal;
  // TurnNotRunning leaves the switch for the last return, which also gives a result for a value
  // outside the enum. Of the refusals here, only NotAgentMode is marked denied.
  switch (refusal) {
    case Refusal::SessionMissing:
      return tool_error(request, "NOT_FOUND", "session not found", false, started);
    case Refusal::NotAgentMode:
      return tool_error(request, "TOOL_DISABLED_IN_PLAN", "TodoWrite requires Agent mode", true, started);
    case Refusal::NoTurn:
      return tool_error(request, "TOOL_TURN_CANCELLED", "TodoWrite requires the running turn of the calling session",
                        false, started);
    case Refusal::TurnNotRunning:
      break;
  }
  return tool_error(request, "TOOL_TURN_CANCELLED", "the calling turn is no longer running for this session", false,
                    started);
}

}  // namespace

ChecklistProgress count_checklist_progress(const host::todos::TodoList& list) {
  ChecklistProgress p;
  for (const auto& item : list.todos) {
    if (item.status == "completed") ++p.completed;
    if (item.status == "in_progress") ++p.in_progress;
    if (item.status == "cancelled") ++p.cancelled;
  }
  // Cancelled items do not count towards the total: five items with two completed, one in progress
  // and one cancelled give 2 of 4.
  p.total = std::max<std::int64_t>(0, static_cast<std::int64_t>(list.todos.size()) - p.cancelled);
  return p;
}

// For 2 of 4 completed, one cancelled and "Write tests" in progress, the text is "Checklist
// updated: 2/4 completed, 1 cancelled; current: Write tests", followed by each warning in square
// brackets.
std::string checklist_result_text(const host::todos::TodoList& list, const ChecklistProgress& progress,
                                  const std::vector<std::string>& warnings) {
  std::string text = fmt::format("Checklist updated: {}/{} completed", progress.completed, progress.total);
  if (progress.cancelled > 0) text += fmt::format(", {} cancelled", progress.cancelled);
  // Only the first item in progress is named, even if the list holds several.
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

// Success counterpart of tool_error, with the same toolCallId and durationMs but without isError
// and errorCode.
nlohmann::json build_checklist_result(const records::ToolsExecuteParams& request, const host::todos::TodoList& list,
                                      const ChecklistProgress& progress, const std::vector<std::string>& warnings,
                                      state::Instant started) {
  return {{"toolCallId", request.toolCallId},
          {"ok", true},
          {"durationMs", elapsed_ms(started)},
          {"content", build_checklist_content(list, progress, warnings)}};
}

Reply run_todo_write(const state::StateHandle& state, const OutboundLineSender& outbound,
                     const records::ToolsExecuteParams& request, state::Instant started, std::stop_token stop) {
  // Tested first, so a delegated call is refused without parsing its arguments or waiting for the
  // lock.
  if (request.permissionScope) {
    return tool_error(request, "TOOL_DENIED", "TodoWrite is not available to delegated subagent calls", true, started);
  }
  // Parsing needs no state, so bad arguments are answered before the lock. input is still needed
  // at the end for its warnings.
  auto input = host::todos::parse_todo_write(request.args);
  if (!input) return tool_error(request, "INVALID_ARGUMENT", input.error(), false, started);

  // Declared outside the block so that it survives the release of the lock; sending, logging and
  // building the JSON are then done without holding it.
  host::todos::TodoReplaceOutcome outcome;
  {
    // The stop token can end the wait for the lock, and no guard then means that nothing was
    // changed.
    auto guard = state->lock(stop);
    if (!guard) return std::unexpected(stopped());
    // Tested once the lock is held, so a shutdown flagged during the wait is still seen before the
    // list is replaced.
    if ((*guard)->shutting_down.load()) return std::unexpected(host_shutting_down());
    auto replaced = host::todos::replace_session_todos((*guard)->db, request.sessionId, request.turnId, input->items);
    if (!replaced) return std::unexpected(std::move(replaced.error()).as_internal());
    outcome = std::move(*replaced);
  }
  if (auto* refusal = std::get_if<host::todos::Refusal>(&outcome)) return refusal_result(request, *refusal, started);

  const auto& list = std::get<host::todos::TodoList>(outcome);
  send_notification(outbound, "todos.changed", host::todos::serialize_todo_list(list));
  const auto progress = count_checklist_progress(list);
  logging::get(logging::kRpcTarget)->info("session checklist updated session_id={} turn_id={} revision={} completed={} total={} in_progress={} "
               "cancelled={} warnings={}",
               request.sessionId, request.turnId.value_or(""), list.revision, progress.completed, progress.total,
               progress.in_progress, progress.cancelled, input->warnings.size());
  return build_checklist_result(request, list, progress, input->warnings, started);
}

// Takes no lock of its own, unlike run_todo_write.
Reply get_todos(state::HostState& state, const std::string& session_id) REQUIRES(host_state_lock) {
  if (base::trim(session_id).empty()) return std::unexpected(Error::invalid_argument("sessionId required"));
  // Tested before the general id check, so these ids get this message whatever that check says of
  // them.
  if (session_id.starts_with("native-kiv:"))
    return std::unexpected(Error::invalid_argument("native Kiv sessions keep no Desktop checklist"));
  if (auto ok = transcripts::check_session_id(session_id); !ok)
    return std::unexpected(Error::invalid_argument(ok.error().message));
  // An outer error is a failed read and is passed on unchanged; an empty inner value means the
  // session does not exist.
  auto list = host::todos::read_session_todos(state.db, session_id);
  if (!list) return std::unexpected(list.error());
  if (!*list) return std::unexpected(Error::not_found("session not found"));
  return host::todos::serialize_todo_list(**list);
}

}  // namespace host::rpc::todos
