#pragma once
// What request arms need to know about a session before they act: whether it exists, where it
// runs, the folder its tools work in and the folder of its plan and goal files; the clean-up
// after a deletion; and the small wrappers that turn failures into answers. Callers hold the
// HostState lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/session_execution.hpp"
#include "core/records/sessions.hpp"
#include "rpc/transport/errors.hpp"
#include "services/state/host_state.hpp"
#include "domain/user_memory/overview.hpp"

namespace host::rpc {

// The host form of a summary's execution, or none.
std::optional<records::SessionExecution> session_execution_binding(const records::SessionSummary& summary);

// The session's host binding, or none for a local session; 1007 SESSION_NOT_FOUND "session not
// found" without a live row.
Result<std::optional<records::SessionExecution>> require_session_execution(state::HostState& state,
                                                                          const std::string& session_id)
    REQUIRES(host_state_lock);
// The same, with none also for an unknown session.
Result<std::optional<records::SessionExecution>> find_session_execution(state::HostState& state,
                                                                       const std::string& session_id)
    REQUIRES(host_state_lock);

// The folder the session's tools work in: the host's working folder, the project folder, the
// default workspace folder or the scratch folder (the last two made on demand). Always a value.
Result<std::optional<std::string>> resolve_session_working_dir(state::HostState& state, const std::string& session_id)
    REQUIRES(host_state_lock);
// The same for a session row already read.
Result<std::optional<std::string>> resolve_session_working_dir(state::HostState& state,
                                                               const records::SessionSummary& summary)
    REQUIRES(host_state_lock);

// The folder for the session's plan and goal files, or none for a session without a project.
Result<std::optional<std::string>> find_session_workspace_dir(state::HostState& state, const std::string& session_id)
    REQUIRES(host_state_lock);
// For the plans requests: 1015 PLAN_SESSION_NOT_FOUND and PLAN_WORKSPACE_REQUIRED.
Result<std::string> require_plan_workspace_dir(state::HostState& state, const std::string& session_id)
    REQUIRES(host_state_lock);
// For the goals requests: a workspace text that is not blank, when its real path is the
// session's project folder, a root of its project group or its scratch folder (else 1025
// GOAL_WORKSPACE_REQUIRED); without one the session's folder, or 1025 when it has none.
Result<std::string> require_goal_workspace_dir(state::HostState& state, const std::string& session_id,
                                               const std::optional<std::string>& workspace) REQUIRES(host_state_lock);

// After session.delete or projects.remove: the scratch folder, the review snapshots and the
// edit-format views of the session. Never fails.
void forget_deleted_session(state::HostState& state, const std::string& session_id) REQUIRES(host_state_lock);

// The failed tool-call result of a shell command whose command shell changed under it.
struct CommandShellChange {
  std::string tool_call_id;
  std::string expected_id;
  std::optional<std::string> expected_dialect;
  std::optional<std::string> current_id;
  std::optional<std::string> current_dialect;
  std::int64_t started_at_ms = 0;
};
nlohmann::json make_command_shell_changed_error(const CommandShellChange& change, std::int64_t now_ms);

namespace memory_rpc {
// 1000 with the memory request's own errorCode; the message carries every cause after ": ".
RpcError failure_error(const Error& error, std::string_view error_code);
// Every project of the database in listing order, keyed by the memory key of its folder.
Result<std::vector<user_memory::MemoryProjectRef>> list_memory_projects(state::HostState& state)
    REQUIRES(host_state_lock);
}  // namespace memory_rpc

}  // namespace host::rpc
