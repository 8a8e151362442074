/*
 * Runs a scheduled-task tool call on behalf of a session. execute_scheduled_tool checks the
 * session, its mode, the argument names and the task's project, then answers list and run requests
 * itself and passes the other operations to change. That function turns the tool's looser
 * arguments into a task document and hands it to the same create, update and delete functions that
 * serve the shell. Refusals travel as Failed values and become an error result at one place, at
 * the end. The HostState lock must be held throughout, since the checks and the later write rely
 * on the same stored state.
 */
#include "rpc/requests/scheduled_tools.hpp"

#include <algorithm>
#include <chrono>

#include "core/base/utf8.hpp"
#include "rpc/transport/errors.hpp"
#include "rpc/requests/scheduled_requests.hpp"
#include "tools/catalog/catalog.hpp"
#include "domain/scheduled/runs.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/timing.hpp"
#include "domain/sessions/rows.hpp"

namespace host::rpc::scheduled_tools {
namespace {

using Json = nlohmann::json;
using records::ScheduledTaskRecord;
using scheduled::member;

// Counted in characters, not bytes, so text outside ASCII gets the same room.
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kPromptChars = 64000;

using Op = tools::ToolOperation;

// Returns references, so the lists are static. workspacePath is in none of them: a tool call that
// names a path is refused and cannot reach another project.
const std::vector<std::string_view>& allowed_names(Op op) {
  static const std::vector<std::string_view> none, id{"id"}, enable{"id", "enabled"};
  static const std::vector<std::string_view> create{"title", "prompt", "cadence", "schedule", "enabled", "at",
                                                    "deleteAfterRun"};
  static const std::vector<std::string_view> update{"id", "title", "prompt", "cadence", "schedule", "enabled", "at",
                                                    "deleteAfterRun"};
  switch (op) {
    case Op::task_create: return create;
    case Op::task_update: return update;
    case Op::task_delete:
    case Op::task_run: return id;
    case Op::task_set_enabled: return enable;
    // Listing ends up here and accepts no arguments.
    default: return none;
  }
}

bool is_cadence(const std::string& c) {
  for (const char* known : {"manual", "hourly", "interval", "daily", "weekly", "once"})
    if (c == known) return true;
  return false;
}

struct Failed {
  std::string code;
  std::string message;
};

Failed from_error(const Error& e) {
  RpcError rpc = to_rpc_error(e);
  std::string code = rpc.error_code();
  return {code.empty() ? "INTERNAL" : code, rpc.message};
}

// Compares the stored text exactly. Two empty values are equal, so a session without a project
// reaches only the tasks that have no path.
bool in_project(const ScheduledTaskRecord& task, const std::optional<std::string>& project) {
  return task.workspacePath == project;
}

// Title and prompt of a change, each with its own length limit.
std::optional<Failed> check_text(const Json& args, const char* name, std::size_t limit, bool required) {
  const Json* v = member(args, name);
  if (!v) {
    if (required) return Failed{"INVALID_PARAMS", "title and prompt required"};
    return std::nullopt;
  }
  if (!v->is_string()) return Failed{"INVALID_PARAMS", "title and prompt must be strings"};
  const std::string& text = v->get_ref<const std::string&>();
  // Blankness is tested on the trimmed text but length on the text as given, so surrounding spaces
  // count: 80 letters and one space are too long for a title.
  if (base::trim(text).empty() || base::count_chars(text) > limit)
    return Failed{"INVALID_PARAMS", "invalid title or prompt length"};
  return std::nullopt;
}

using Outcome = std::expected<Json, Failed>;

// Handles create, update, delete and set-enabled. Except when creating, task must be set, as it is
// dereferenced without a check. Schedules are completed and validated here first, so the caller
// gets a message in terms of the tool's own arguments.
Outcome change(state::HostState& host, Op op, const Json& args, const std::optional<ScheduledTaskRecord>& task,
               const std::optional<std::string>& project) REQUIRES(host_state_lock) {
  const bool creating = op == Op::task_create;
  if (auto f = check_text(args, "title", kTitleChars, creating)) return std::unexpected(*f);
  if (auto f = check_text(args, "prompt", kPromptChars, creating)) return std::unexpected(*f);
  const Json* enabled = member(args, "enabled");
  if (enabled && !enabled->is_boolean()) return std::unexpected(Failed{"INVALID_PARAMS", "enabled must be a boolean"});
  const Json* cadence_arg = member(args, "cadence");
  if (cadence_arg && !(cadence_arg->is_string() && is_cadence(cadence_arg->get<std::string>())))
    return std::unexpected(Failed{"INVALID_PARAMS", "invalid cadence"});
  // The cadence the task will have after the change. When creating without one, "manual" only
  // bridges the steps until the missing cadence is refused below.
  const std::string cadence = cadence_arg ? cadence_arg->get<std::string>() : creating ? "manual" : task->cadence;
  const bool enabling = enabled && enabled->get<bool>();

  Json params = args;
  if (cadence == "once") {
    if (const Json* at = member(args, "at")) {
      // A top-level at replaces any schedule given with it. The zeros only fill the required
      // fields; the moment itself is in at.
      params["schedule"] = Json{{"hour", 0}, {"minute", 0}, {"weekday", 0}, {"at", *at}};
    } else {
      const Json* s = member(params, "schedule");
      const bool given = s && s->is_object() && s->contains("at");
      // An update may leave out the time if the stored schedule has one, so renaming a once task
      // does not need it again.
      const bool stored = !creating && task->schedule && task->schedule->at;
      if (!given && !stored) return std::unexpected(Failed{"INVALID_PARAMS", "a once schedule requires at"});
    }
  }
  // Completes a schedule that holds only a time, before it is decoded: {"at": "..."} gains hour,
  // minute and weekday 0, while fields already given are kept.
  if (Json* s = params.contains("schedule") ? &params["schedule"] : nullptr; s && s->is_object() && s->contains("at"))
    for (const char* field : {"hour", "minute", "weekday"})
      if (!s->contains(field)) (*s)[field] = 0;
  if (const Json* s = member(params, "schedule")) {
    auto decoded = scheduled::deserialize_schedule(*s);
    if (!decoded) return std::unexpected(Failed{"INVALID_PARAMS", decoded.error().message});
    if (auto st = scheduled::timing::validate_schedule(*decoded); !st)
      return std::unexpected(Failed{"INVALID_PARAMS", st.error().message});
  }
  // A top-level at belongs to the tool's arguments, not to the task document. For a once task it
  // has already been copied into the schedule.
  params.erase("at");
  if (creating) {
    if (!cadence_arg) return std::unexpected(Failed{"INVALID_PARAMS", "cadence required"});
    // An explicit null replaces any given schedule, and its presence makes create_task attach the
    // session's project.
    if (cadence == "manual") params["schedule"] = nullptr;
  }
  // Looks at the caller's arguments and not at params, which may have gained a schedule in the
  // steps above.
  const bool args_schedule = member(args, "schedule") != nullptr;
  // An hourly task may be set up without a schedule and then gets one with all fields 0. A
  // schedule already stored on the task is not overwritten.
  if (cadence_arg && cadence == "hourly" && (creating || task->cadence != "hourly" || enabling) && !args_schedule &&
      (creating || !task->schedule))
    params["schedule"] = Json{{"hour", 0}, {"minute", 0}, {"weekday", 0}};
  if (op != Op::task_delete) {
    // A schedule is demanded only when the call touches automatic execution. Renaming a daily task
    // that has no schedule passes; enabling it is refused.
    const bool applies = creating || (cadence_arg && cadence != task->cadence) || args_schedule || enabling;
    if (applies && cadence != "manual" && !member(params, "schedule") && (creating || !task->schedule))
      return std::unexpected(Failed{"INVALID_PARAMS", "a schedule is required for automatic execution"});
  }
  // Set-enabled goes through update_task with just the id and the flag. The false argument marks a
  // tool call, so the path comes from the session's project.
  auto reply = creating                         ? scheduled_rpc::create_task(host, std::move(params), project, false)
               : op == Op::task_delete ? scheduled_rpc::delete_task(host, task->id)
                                               : scheduled_rpc::update_task(host, std::move(params), project, false);
  if (!reply) return std::unexpected(from_error(reply.error()));
  return std::move(*reply);
}

}  // namespace

records::ToolCallResult execute_scheduled_tool(state::HostState& host, const tools::ToolEntry& tool,
                                               const records::ToolsExecuteParams& call) REQUIRES(host_state_lock) {
  const auto start = std::chrono::steady_clock::now();
  // Wrapped in a lambda so that a refusal can return early from any step and still reach the code
  // below that fills in the result and the duration.
  auto outcome = [&]() REQUIRES(host_state_lock) -> Outcome {
    auto internal = [](const Error& e) { return std::unexpected(Failed{"INTERNAL", e.message}); };
    auto summary = sessions::get_session_summary(host.db, call.sessionId);
    if (!summary) return internal(summary.error());
    if (!*summary) return std::unexpected(Failed{"SESSION_NOT_FOUND", "session not found"});
    auto mode = sessions::get_session_mode(host.db, call.sessionId);
    if (!mode) return internal(mode.error());
    // A session with no stored mode is refused like one in plan or goal mode. This comes before
    // the operation is looked at, so listing is refused as well.
    if (!*mode || **mode == "plan" || **mode == "goal")
      return std::unexpected(Failed{"TOOL_DISABLED_IN_PLAN", "scheduled tools require Agent mode"});
    const Json& args = call.args;
    if (!args.is_object()) return std::unexpected(Failed{"INVALID_PARAMS", "arguments must be an object"});
    if (tool.kind != tools::ToolKind::scheduled)
      return std::unexpected(Failed{"INVALID_PARAMS", "unknown scheduled tool"});
    // Names are checked before any value is read, so a misspelt field is reported and not silently
    // ignored.
    const auto& allowed = allowed_names(tool.operation);
    for (auto it = args.begin(); it != args.end(); ++it)
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
        return std::unexpected(Failed{"INVALID_PARAMS", "unsupported scheduled task field"});
    const std::optional<std::string> project = (*summary)->projectPath;

    if (tool.operation == Op::task_list) {
      auto tasks = scheduled::list_tasks(host.db);
      if (!tasks) return internal(tasks.error());
      Json kept = Json::array();
      for (const auto& t : *tasks)
        if (in_project(t, project)) kept.push_back(scheduled::serialize_task(t));
      return Json{{"tasks", std::move(kept)}};
    }
    std::optional<ScheduledTaskRecord> task;
    if (tool.operation != Op::task_create) {
      const Json* id = member(args, "id");
      if (!id || !id->is_string()) return std::unexpected(Failed{"INVALID_PARAMS", "id required"});
      auto loaded = scheduled::get_task(host.db, id->get<std::string>());
      if (!loaded) return internal(loaded.error());
      // A task in another project gets the same answer as one that does not exist, so the reply
      // does not reveal that the id is in use.
      if (!*loaded || !in_project(**loaded, project))
        return std::unexpected(Failed{"NOT_FOUND", "task not found in this project"});
      task = std::move(*loaded);
    }
    // Stops a scheduled run from creating or starting further tasks. Listing has returned by this
    // point, so a scheduled run can still read its project's tasks.
    auto recursive = scheduled::runs::session_has_running_run(host.db, call.sessionId);
    if (!recursive) return internal(recursive.error());
    if (*recursive)
      return std::unexpected(
          Failed{"SCHEDULE_RECURSION_FORBIDDEN", "a scheduled run cannot create or change scheduled tasks"});
    if (tool.operation == Op::task_run) {
      // Only records the request and returns at once, without starting the run. An empty result
      // means the task is disabled or paused.
      auto requested = scheduled::request_run(host.db, task->id);
      if (!requested) return internal(requested.error());
      if (!*requested)
        return std::unexpected(Failed{"SCHEDULE_NOT_RUNNABLE", "only an enabled task that is not paused can run now"});
      return Json{{"task", scheduled::serialize_task(**requested)}, {"requested", true}};
    }
    return change(host, tool.operation, args, task, project);
  }();

  records::ToolCallResult result;
  result.toolCallId = call.toolCallId;
  if (outcome) {
    result.ok = true;
    result.content = std::move(*outcome);
  } else {
    // The code is given twice, as errorCode and inside the content, where it stands beside the
    // message.
    result.ok = false;
    result.isError = true;
    result.errorCode = outcome.error().code;
    result.content = Json{{"code", outcome.error().code}, {"error", outcome.error().message}};
  }
  result.durationMs = records::elapsed_ms(start);
  return result;
}

}  // namespace host::rpc::scheduled_tools
