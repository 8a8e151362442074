#pragma once
// The six scheduled-task tools of the agent: their definitions for tools.list and the
// executor the tool pipeline hands their calls to, under the HostState lock.

#include <nlohmann/json.hpp>

#include "core/records/sessions.hpp"
#include "core/records/tool_results.hpp"
#include "services/state/host_state.hpp"
#include "tools/catalog/catalog.hpp"

namespace host::rpc::scheduled_tools {

// ScheduledTaskList … ScheduledTaskSetEnabled, built anew on every call.
nlohmann::json build_scheduled_tool_definitions();

// `tool` is the call's entry in the tool table.
records::ToolCallResult execute_scheduled_tool(state::HostState& host, const tools::ToolEntry& tool,
                                               const records::ToolsExecuteParams& call) REQUIRES(host_state_lock);

}  // namespace host::rpc::scheduled_tools
