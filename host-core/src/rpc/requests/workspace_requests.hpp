#pragma once
// The workspace the shell works in (workspace.get/set/clear) and project removal.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/transport/dispatch.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc::workspace_rpc {

void register_workspace_methods(MethodTable& table);

// The record for a folder: canonical path when it resolves (else the text as given), its
// last component as name ("workspace" when it has none). Touches no state.
state::CurrentWorkspace resolve_workspace_folder(const std::string& folder);

// {path, name, project_group_id, category}, the last two only when set.
nlohmann::json serialize_session_project(const state::CurrentWorkspace& workspace);

}  // namespace host::rpc::workspace_rpc
