#pragma once
// The scheduled.* requests, one entry point per method. Task creation and update serve the
// shell (with its current workspace as the project) and the scheduled-task tools (with the
// calling session's project). Every entry point expects the HostState lock to be held.
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/transport/dispatch.hpp"
#include "domain/scheduled/task.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc::scheduled_rpc {

void register_scheduled_methods(MethodTable& table);

// A flag that must be a boolean when given ("<name> must be a boolean").
struct StrictFlag {
  bool value = false;
  static constexpr std::string_view doc = "boolean";
  static constexpr std::array fails_with{ErrorCode::invalid_params};
  static Result<std::optional<StrictFlag>> from_param(const nlohmann::json& v, std::string_view name);
};

struct RunParams {
  std::optional<StrictFlag> automatic;
  std::string id;
  std::optional<std::string> trigger;
  std::optional<std::string> scheduled_for;
};

struct FinishRunParams {
  std::string run_id;
  std::string status = "completed";
  std::optional<std::string> error_code;
};

// `patch` is the task document as the caller gave it. `from_shell` is false for a tool call:
// its workspace path comes only from `project`.
Reply create_task(state::HostState& host, nlohmann::json patch, const std::optional<std::string>& project,
                  bool from_shell) REQUIRES(host_state_lock);
Reply update_task(state::HostState& host, nlohmann::json patch, const std::optional<std::string>& project,
                  bool from_shell) REQUIRES(host_state_lock);
Reply delete_task(state::HostState& host, const std::string& id) REQUIRES(host_state_lock);
Reply finish_run(state::HostState& host, const FinishRunParams& params) REQUIRES(host_state_lock);

Status check_schedule_param(const nlohmann::json& params);
Status check_config_params(const nlohmann::json& params);
// A create or update failure as the request answers it.
Error map_task_error(const Error& failure);

// The run start of scheduled.run.
Reply start_scheduled_run(state::HostState& host, const RunParams& params) REQUIRES(host_state_lock);
struct RunSession {
  std::string id;
  bool created = false;
};
Result<RunSession> session_for_run(state::HostState& host, const records::ScheduledTaskRecord& task)
    REQUIRES(host_state_lock);

}  // namespace host::rpc::scheduled_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::scheduled_rpc::RunParams> {
  using R = rpc::scheduled_rpc::RunParams;
  static constexpr std::string_view name = "RunParams";
  static inline const auto fields = std::tuple{
      optional("automatic", &R::automatic),
      required("id", &R::id),
      optional("trigger", &R::trigger),
      optional("scheduledFor", &R::scheduled_for),
  };
};

template <>
struct RecordTraits<rpc::scheduled_rpc::FinishRunParams> {
  using R = rpc::scheduled_rpc::FinishRunParams;
  static constexpr std::string_view name = "FinishRunParams";
  static inline const auto fields = std::tuple{
      required("runId", &R::run_id),
      defaulted("status", &R::status, "completed"),
      optional("errorCode", &R::error_code),
  };
};

}  // namespace host::records
