#pragma once
// The request side of the session checklist: todos.get, the progress counts and the
// content of a successful TodoWrite result.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/sessions.hpp"
#include "rpc/transport/dispatch.hpp"
#include "domain/todos/todos.hpp"

namespace host::rpc::todos {

struct ChecklistProgress {
  std::int64_t completed = 0;
  std::int64_t total = 0;  // items less the cancelled ones
  std::int64_t in_progress = 0;
  std::int64_t cancelled = 0;
  friend bool operator==(const ChecklistProgress&, const ChecklistProgress&) = default;
};

ChecklistProgress count_checklist_progress(const host::todos::TodoList& list);

// "Checklist updated: 2/4 completed, 1 cancelled; current: … [warning]".
std::string checklist_result_text(const host::todos::TodoList& list, const ChecklistProgress& progress,
                                  const std::vector<std::string>& warnings);

// The content of a successful TodoWrite result: {text, revision, summary, warnings}.
nlohmann::json build_checklist_content(const host::todos::TodoList& list, const ChecklistProgress& progress,
                                       const std::vector<std::string>& warnings);

// The tool result object of a successful TodoWrite call.
nlohmann::json build_checklist_result(const records::ToolsExecuteParams& request, const host::todos::TodoList& list,
                                      const ChecklistProgress& progress, const std::vector<std::string>& warnings,
                                      state::Instant started);

// One whole TodoWrite call: refusals are error tool results; a database failure or a host
// that is shutting down are failures. Sends todos.changed after a replacement.
Reply run_todo_write(const state::StateHandle& state, const OutboundLineSender& outbound,
                         const records::ToolsExecuteParams& request, state::Instant started,
                         std::stop_token stop = {});

// The whole answer of todos.get for a caller that holds the lock.
Reply get_todos(state::HostState& state, const std::string& session_id) REQUIRES(host_state_lock);

}  // namespace host::rpc::todos
