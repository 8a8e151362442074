#pragma once
// Where a tool call's "path" argument lies: the workspace root it is judged against, whether
// it leaves the workspace, whether it is a user memory file, and the refusal of a write into
// a memory scope that is switched off. Callers hold the HostState lock.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/sessions.hpp"
#include "services/state/host_state.hpp"
#include "tools/catalog/catalog.hpp"

namespace host::rpc {

struct ToolCall;

// The session's working folder, or the project-group folder that holds an absolute path.
Result<std::optional<std::string>> resolve_call_path(state::HostState& host, const std::string& session_id,
                                                     const nlohmann::json& args) REQUIRES(host_state_lock);
// The same from a working folder already resolved.
Result<std::optional<std::string>> resolve_call_root(db::DbConnection& db, const std::optional<std::string>& working_dir,
                                                     const nlohmann::json& args);

// True when a file tool's path lies outside the workspace, the scratch folder and the
// enabled memory files of this workspace.
bool check_file_tool_path(const std::string& data_dir, const std::optional<std::string>& workspace_root,
                          const std::optional<std::string>& scratch_dir, const tools::ToolEntry& tool,
                          const nlohmann::json& args);

bool is_memory_file_path(const std::string& data_dir, const std::optional<std::string>& workspace_root,
                         const std::string& path);

// Nothing: go on. Otherwise the failed result of a Write or Edit into a disabled memory scope.
Result<std::optional<nlohmann::json>> guard_memory_write(state::HostState& host, ToolCall& call)
    REQUIRES(host_state_lock);

// The text "path" member of a call's arguments.
const std::string* path_argument(const nlohmann::json& args);

}  // namespace host::rpc
