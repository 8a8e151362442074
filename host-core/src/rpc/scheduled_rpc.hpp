#pragma once
// The scheduled.* requests: one method switch that serves the shell (with its current
// workspace as the project) and the scheduled-task tools (with the calling session's project).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "scheduled/task.hpp"
#include "state/host_state.hpp"

namespace host::rpc::scheduled_rpc {

void register_scheduled_methods(MethodTable& table);
// A shell request, with the current workspace as the project.
Reply handle_scheduled_request(state::HostState& host, const std::string& method, nlohmann::json params);

// `from_shell` is false for a tool call: its workspace path comes only from `project`.
Reply dispatch_scheduled_method(state::HostState& host, const std::string& method, nlohmann::json params,
                                const std::optional<std::string>& project, bool from_shell);

Status check_schedule_param(const nlohmann::json& params);
Status check_config_params(const nlohmann::json& params);
// A create or update failure as the request answers it.
Error map_task_error(const Error& failure);

// The run start of scheduled.run.
Reply start_scheduled_run(state::HostState& host, const nlohmann::json& params);
struct RunSession {
  std::string id;
  bool created = false;
};
Result<RunSession> session_for_run(state::HostState& host, const records::ScheduledTaskRecord& task);
Result<bool> query_session_in_project(db::DbConnection& db, std::string_view session_id,
                                      const std::optional<std::string>& project_path);

}  // namespace host::rpc::scheduled_rpc
