#pragma once
// Small shapers of request results shared by several arms.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/sessions.hpp"
#include "rpc/transport/dispatch.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc {

// A copy of the current workspace, or nothing when its path or name is unset.
std::optional<state::CurrentWorkspace> clone_current_workspace(const std::optional<state::CurrentWorkspace>& current);

// Unsets path, name and project group; the category stays.
void reset_current_workspace(std::optional<state::CurrentWorkspace>& current);

// One row of a session list: the encoded summary. An encoding failure is an internal error.
Result<nlohmann::json> session_list_row_to_json(const records::SessionSummary& summary);

}  // namespace host::rpc
