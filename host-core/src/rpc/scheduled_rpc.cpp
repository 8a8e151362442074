/*
 * Serves the scheduled.* requests by turning JSON parameters into calls on the scheduled task and
 * run functions and encoding what they return. The dispatcher picks a branch by method name.
 * Create and update run three parameter checks first, so refused input never reaches the database,
 * and then settle which workspace path goes along with the task. Failures come back along two
 * routes: or_internal reports them as internal errors, while map_task_error lets the message text
 * of a failed create or update decide the error code.
 */
#include "rpc/scheduled_rpc.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "records/ok_answer.hpp"
#include "records/scheduled_answers.hpp"
#include "scheduled/automation.hpp"
#include "scheduled/runs.hpp"
#include "scheduled/store.hpp"
#include "scheduled/timing.hpp"
#include "scheduled/update.hpp"

namespace host::rpc::scheduled_rpc {
namespace {

using Json = nlohmann::json;
using scheduled::member;

// Keeps the message but drops the original error code, so the caller sees an internal failure
// whatever code the lower layer used.
Error internal(const Error& failure) { return Error::internal(failure.message); }

template <typename T>
Result<T> or_internal(Result<T> r) {
  if (!r) return std::unexpected(internal(r.error()));
  return r;
}

// A value of the wrong type reads the same as an absent one: both {"id": 7} and {} give nullopt
// for "id". Callers then answer "missing" or fall back to a default.
std::optional<std::string> text_param(const Json& p, const char* name) {
  const Json* v = member(p, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

records::ScheduledTasksAnswer task_list(const std::vector<records::ScheduledTaskRecord>& tasks) {
  records::ScheduledTasksAnswer out;
  for (const auto& t : tasks) out.tasks.push_back(scheduled::serialize_task(t));
  return out;
}

// An expiresAt text that does not read would expire the task at once while the answer says
// success, so create and update refuse it.
Status check_expires_param(const Json& p) {
  const Json* v = member(p, "expiresAt");
  // Only text is judged here; an absent value, null or a number passes on to the task functions.
  if (!v || !v->is_string() || base::try_parse_rfc3339_ms(v->get<std::string>())) return {};
  return std::unexpected(
      Error::invalid_params("expiresAt must be an RFC3339 timestamp with an offset, integer milliseconds, or null"));
}

Reply create(state::HostState& host, Json p, const std::optional<std::string>& project, bool from_shell) {
  if (auto st = check_schedule_param(p); !st) return std::unexpected(st.error());
  if (auto st = check_config_params(p); !st) return std::unexpected(st.error());
  if (auto st = check_expires_param(p); !st) return std::unexpected(st.error());
  // Must come before the default below: once a tool's own path is gone, the project takes its
  // place. The object test is needed because erasing by key throws on any other JSON type.
  if (!from_shell && p.is_object()) p.erase("workspacePath");
  // Only a task with a schedule gets the default path, and a path the shell sent is kept. Without
  // a project the field is set to an explicit null.
  if (member(p, "schedule") && !member(p, "workspacePath")) p["workspacePath"] = project ? Json(*project) : Json(nullptr);
  auto task = scheduled::create_task(host.db, p);
  if (!task) return std::unexpected(map_task_error(task.error()));
  return records::encode(records::ScheduledTaskAnswer{scheduled::serialize_task(*task)});
}

Reply update(state::HostState& host, Json p, const std::optional<std::string>& project, bool from_shell) {
  if (auto st = check_schedule_param(p); !st) return std::unexpected(st.error());
  if (auto st = check_config_params(p); !st) return std::unexpected(st.error());
  if (auto st = check_expires_param(p); !st) return std::unexpected(st.error());
  const std::string id = text_param(p, "id").value_or("");
  const auto cadence = text_param(p, "cadence");
  const bool has_schedule = member(p, "schedule") != nullptr;
  // A calendar cadence sent without a schedule is refused when the stored task has a schedule
  // whose calendar time was never configured. A task that is not found passes this check, and the
  // update below settles the answer.
  if (cadence && scheduled::is_calendar(*cadence) && !has_schedule) {
    auto task = or_internal(scheduled::get_task(host.db, id));
    if (!task) return std::unexpected(task.error());
    if (*task && (*task)->schedule && !(*task)->calendarConfigured)
      return std::unexpected(
          Error::invalid_params("Confirm a calendar time and provide schedule when changing this task to Daily or Weekly"));
  }
  if (has_schedule) {
    auto task = or_internal(scheduled::get_task(host.db, id));
    if (!task) return std::unexpected(task.error());
    // Only the shell may choose the path while sending a schedule. Otherwise the project is filled
    // in just once, for a task with neither a schedule nor a configured path; in the remaining
    // cases the field is erased, so the request carries no path to the update.
    const bool keep_given = from_shell && member(p, "workspacePath");
    if (!keep_given) {
      if (*task && !(*task)->workspacePathConfigured && !(*task)->schedule)
        p["workspacePath"] = project ? Json(*project) : Json(nullptr);
      else if (p.is_object())
        p.erase("workspacePath");
    }
  }
  auto task = scheduled::update::update_task(host.db, p);
  if (!task) return std::unexpected(map_task_error(task.error()));
  // The result has two layers: the outer one holds a failure, and an empty inner one means no task
  // was there to update.
  if (!*task) return std::unexpected(Error::not_found("task not found"));
  return records::encode(records::ScheduledTaskAnswer{scheduled::serialize_task(**task)});
}

Reply due(state::HostState& host, const Json& p) {
  using scheduled::automation::WakeReason;
  const auto reason_text = text_param(p, "reason");
  // An absent or unknown reason keeps this default. An empty optional compares unequal to any
  // text, so the tests below need no check for presence.
  WakeReason reason = WakeReason::host_delay;
  if (reason_text == "startup") reason = WakeReason::startup;
  if (reason_text == "resume") reason = WakeReason::resume;
  auto planned = or_internal(scheduled::automation::plan_due_runs(host.db, base::now_ms(), reason));
  if (!planned) return std::unexpected(planned.error());
  records::DueRunsAnswer answer;
  // Both lists grow in step, so ids[i] belongs to occurrences[i].
  for (const auto& o : *planned) {
    answer.ids.push_back(o.id);
    answer.occurrences.push_back(scheduled::runs::serialize_run_trigger(o));
  }
  return records::encode(answer);
}

Reply list_runs(state::HostState& host, const Json& p) {
  const auto task_id = text_param(p, "taskId");
  // Only a literal true selects this form; false or a value of another type falls through to the
  // paged list. Limit, offset and status are not read here.
  if (const Json* latest = member(p, "latestPerTask"); latest && latest->is_boolean() && latest->get<bool>()) {
    if (task_id) return std::unexpected(Error::invalid_params("latestPerTask cannot be scoped to a single task"));
    auto runs = or_internal(scheduled::runs::latest_runs(host.db));
    if (!runs) return std::unexpected(runs.error());
    records::TaskRunsAnswer answer;
    for (const auto& r : *runs) answer.runs.push_back(scheduled::runs::serialize_task_run(r));
    return records::encode(answer);
  }
  // With neither number given, the request asks for 50 runs from offset 0.
  const std::int64_t limit = scheduled::json_integer(member(p, "limit")).value_or(50);
  const std::int64_t offset = scheduled::json_integer(member(p, "offset")).value_or(0);
  const auto status = text_param(p, "status");
  // An unknown status such as "done" is refused, so a misspelled filter is not mistaken for an
  // empty result.
  if (status) {
    bool known = false;
    for (const char* s : {"error", "missed", "running", "aborted", "canceled", "completed", "result_unknown"})
      known = known || *status == s;
    if (!known) return std::unexpected(Error::invalid_params("invalid run status"));
  }
  auto runs = or_internal(scheduled::runs::list_runs(host.db, task_id, status, limit, offset));
  if (!runs) return std::unexpected(runs.error());
  records::TaskRunsAnswer answer;
  for (const auto& r : *runs) answer.runs.push_back(scheduled::runs::serialize_task_run(r));
  return records::encode(answer);
}

}  // namespace

Status check_schedule_param(const Json& p) {
  const Json* s = member(p, "schedule");
  // An absent or null schedule passes, and the prompt is then not checked either.
  if (!s || s->is_null()) return {};
  auto schedule = scheduled::deserialize_schedule(*s);
  if (!schedule) return std::unexpected(Error::invalid_params(schedule.error().message));
  if (auto st = scheduled::timing::validate_schedule(*schedule); !st)
    return std::unexpected(Error::invalid_params(st.error().message));
  // A blank prompt is refused only when it comes with a schedule. A prompt left out passes, so an
  // update can change the schedule alone.
  if (auto prompt = text_param(p, "prompt"); prompt && base::trim(*prompt).empty())
    return std::unexpected(Error::invalid_params("prompt required"));
  return {};
}

Status check_config_params(const Json& p) {
  if (auto st = scheduled::automation::validate_config_input(p); !st)
    return std::unexpected(Error::invalid_params(st.error().message));
  return {};
}

// The failure's wording is the contract here: rewording a message in the task functions can change
// the code a client receives.
Error map_task_error(const Error& failure) {
  const std::string& text = failure.message;
  if (text == "CONFLICT") return Error::conflict("task revision is stale");
  if (text == "SCHEDULE_TASK_LIMIT") return Error(ErrorCode::schedule_task_limit, "scheduled task limit reached");
  // The match is a case-sensitive search inside the text: "intervalMinutes out of range" becomes
  // invalid params with its text kept, while "disk full" matches no word and becomes internal.
  for (const char* word : {"deleteAfterRun", "once", "at must", "intervalMinutes", "weekdays", "schedule"})
    if (text.find(word) != std::string::npos) return Error::invalid_params(text);
  return Error::internal(text);
}

Reply dispatch_scheduled_method(state::HostState& host, const std::string& method, Json params,
                                const std::optional<std::string>& project, bool from_shell) {
  // Refers to params itself, so it must not be read after the moves below; both of those branches
  // return at once.
  const Json& p = params;
  if (method == "scheduled.due") return due(host, p);
  if (method == "scheduled.run") return start_scheduled_run(host, p);
  if (method == "scheduled.create") return create(host, std::move(params), project, from_shell);
  if (method == "scheduled.update") return update(host, std::move(params), project, from_shell);
  if (method == "scheduled.delete") {
    const auto id = text_param(p, "id");
    if (!id) return std::unexpected(missing("id"));
    auto deleted = or_internal(scheduled::delete_task(host.db, *id));
    if (!deleted) return std::unexpected(deleted.error());
    return records::encode(records::OkAnswer{*deleted});
  }
  if (method == "scheduled.import") {
    std::vector<Json> items;
    // A missing or non-array "tasks" leaves the list empty, and the import still runs with no
    // items.
    if (const Json* t = member(p, "tasks"); t && t->is_array()) items.assign(t->begin(), t->end());
    auto imported = or_internal(scheduled::import_tasks(host.db, items));
    if (!imported) return std::unexpected(imported.error());
    return records::encode(records::ScheduledImportAnswer{*imported});
  }
  if (method == "scheduled.list") {
    auto tasks = or_internal(scheduled::list_tasks(host.db));
    if (!tasks) return std::unexpected(tasks.error());
    return records::encode(task_list(*tasks));
  }
  if (method == "scheduled.stop") {
    const auto id = text_param(p, "id");
    if (!id) return std::unexpected(missing("id"));
    auto stopped = or_internal(scheduled::runs::stop_running_run(host.db, *id));
    if (!stopped) return std::unexpected(stopped.error());
    // Having nothing to stop is a normal answer with false, not an error; the run and session ids
    // are sent only when a run was stopped.
    if (!*stopped) return records::encode(records::OkAnswer{false});
    return records::encode(records::StoppedRunAnswer{true, (*stopped)->run_id, (*stopped)->session_id});
  }
  if (method == "scheduled.listRuns") return list_runs(host, p);
  if (method == "scheduled.finishRun") {
    const auto run_id = text_param(p, "runId");
    if (!run_id) return std::unexpected(missing("runId"));
    // A request without a text status finishes the run as "completed"; the error code stays
    // optional.
    auto done = or_internal(scheduled::runs::finish_run(host.db, *run_id, text_param(p, "status").value_or("completed"),
                                                        text_param(p, "errorCode")));
    if (!done) return std::unexpected(done.error());
    return records::encode(records::OkAnswer{*done});
  }
  // Registration is by prefix, so a misspelled scheduled.* name gets as far as this and is refused
  // here.
  return std::unexpected(Error::not_found("unknown scheduled method"));
}

Reply handle_scheduled_request(state::HostState& host, const std::string& method, nlohmann::json params) {
  std::optional<std::string> project;
  // With no workspace open the project stays empty, and a newly scheduled task without its own
  // path gets null.
  if (host.current_workspace) project = host.current_workspace->path;
  return dispatch_scheduled_method(host, method, std::move(params), project, true);
}

void register_scheduled_methods(MethodTable& table) {
  // The dispatcher holds the lock for the whole family.
  table.add_prefix("scheduled.", {.lock = Lock::taken}, [](Call& call, const RawParams& p) {
    // The method name is passed whole, since the dispatcher compares it with the "scheduled."
    // prefix included.
    return handle_scheduled_request(call.host(), call.method, p.value);
  });
}

}  // namespace host::rpc::scheduled_rpc
