#pragma once
// One tool call that tools.workspaceExecute runs in a folder of this machine: the route to
// the tool, the race against an abort of the call, and the tool's outcome as a result.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/sessions.hpp"
#include "core/records/tool_results.hpp"
#include "rpc/transport/channel.hpp"
#include "services/state/tool_calls.hpp"
#include "tools/file_dispatch/file_dispatch.hpp"
#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::rpc {

struct WorkspaceToolCall {
  records::ToolsExecuteParams params;
  std::string workspace_root;  // canonical, an existing folder
  std::shared_ptr<tools::hashline::HashlineViewState> view_state;
  state::AbortSignal abort;
  OutboundLineSender outbound;                  // for tools.output of a shell run
  std::optional<std::uint64_t> timeout_ms;      // as the call gave it
  std::optional<std::string> command_shell_id;  // the checked shell of a Bash call
  std::stop_token stop;                         // the request's budget
  fs::Filesystem* fs = &fs::real();
  std::optional<std::string> data_dir;  // the host's: where searches find the user-wide ignore file
};

// A file tool's run; a failure of the run itself is an INTERNAL tool error.
tools::ToolResult<nlohmann::json> run_file_tool_guarded(const tools::FileToolRequest& request);
// The same on arguments the caller holds (not copied).
tools::ToolResult<nlohmann::json> run_file_tool_guarded(const tools::ToolEntry& tool, std::string_view tool_name,
                                                        const tools::FileToolContext& context,
                                                        const nlohmann::json& args);

// The tools this runner has a route for.
bool is_workspace_tool_routed(const tools::ToolEntry& tool);

// Runs the call of `tool` (its entry in the tool table); nothing when the abort won. Read and the search tools race the abort and
// their late result is dropped; a Write or Edit that has started runs to its end and
// answers its real result, since the file did change.
std::optional<records::ToolCallResult> dispatch_workspace_tool(const tools::ToolEntry& tool, WorkspaceToolCall call);

// The result of a tool's outcome: its value, or its failure with the code's content and
// the Glob hint for a directory given to Read.
records::ToolCallResult tool_outcome_to_result(const records::ToolsExecuteParams& params,
                                               const tools::ToolResult<nlohmann::json>& outcome,
                                               std::chrono::steady_clock::time_point start);

// Completes when the call is marked aborted (true) or `stop` is requested (false). Without
// a signal only `stop` ends it.
bool wait_for_tool_abort(const state::AbortSignal* signal, std::stop_token stop);

}  // namespace host::rpc
