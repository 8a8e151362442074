#pragma once
// The session.* arms of the dispatcher that create, read, configure, name, delete and run
// sessions, and the common session value of their answers.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/transport/dispatch.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc::session_rpc {

void register_session_methods(MethodTable& table);

// Side chats, files first, then the row; then the in-memory state kept for the session.
// False for an unknown id.
Result<bool> delete_session_everywhere(state::HostState& host, const std::string& session_id) REQUIRES(host_state_lock);

}  // namespace host::rpc::session_rpc
