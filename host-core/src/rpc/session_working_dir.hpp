#pragma once
// The folder a session's file work is judged against: its project folder, else its scratch
// folder (made on demand). Callers hold the HostState lock.
#include <expected>
#include <optional>
#include <string>

#include "records/session_execution.hpp"
#include "error/error.hpp"
#include "state/host_state.hpp"

namespace host::rpc {

// 1007 SESSION_NOT_FOUND "session not found" without a row; 1000 INTERNAL when the scratch
// folder cannot be made.
Result<std::optional<std::string>> resolve_session_working_dir(state::HostState& state, const std::string& session_id);

// The session's host binding, or none for a local session; 1007 SESSION_NOT_FOUND "session not
// found" without a row.
Result<std::optional<records::SessionExecution>> require_session_execution(state::HostState& state,
                                                                          const std::string& session_id);

}  // namespace host::rpc
