#pragma once
// The permission mode a session's tool calls are judged under. Caller holds the lock.
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc {

// The session's stored permission mode; when absent or "inherit" the settings'
// defaultPermissionMode when it names a mode; otherwise "ask".
Result<std::string> effective_permission_mode(state::HostState& host, const std::string& session_id)
    REQUIRES(host_state_lock);
// The same from the stored mode of a row already read.
std::string effective_permission_mode(state::HostState& host, std::optional<std::string> stored)
    REQUIRES(host_state_lock);

}  // namespace host::rpc
