#pragma once
// The permission requests of the shell (permissions.*) and audit.append.
#include <optional>
#include <string>

#include "error/error.hpp"
#include "rpc/dispatch.hpp"
#include "state/host_state.hpp"

namespace host::rpc {

// The session's stored permission mode; when absent or "inherit" the settings'
// defaultPermissionMode when it names a mode; otherwise "ask".
Result<std::string> effective_permission_mode(state::HostState& host, const std::string& session_id);
// The same from the stored mode of a row already read.
std::string effective_permission_mode(state::HostState& host, std::optional<std::string> stored);

void register_permission_methods(MethodTable& table);

}  // namespace host::rpc
