/*
 * Answers the scheduled.* requests: parameters are decoded and checked, a step in domain/scheduled
 * does the work, and its result is encoded as an answer record. register_scheduled_methods ties
 * the method names to these functions and lists the error codes each name can give. create_task,
 * update_task and delete_task are also called by the scheduled-task tools, so the workspace path
 * rules for both kinds of caller meet here. Plain store steps turn their failures into INTERNAL
 * through or_internal, while create and update go through map_task_error, which picks a code from
 * the failure's text. The functions that use the store need the HostState lock held from the first
 * read to the last write.
 */
#include "rpc/requests/scheduled_requests.hpp"

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/scheduled_answers.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/scheduled/runs.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/timing.hpp"
#include "domain/scheduled/update.hpp"

namespace host::rpc::scheduled_rpc {
namespace {

// Shared by scheduled.delete, where the id goes to the task store, and scheduled.stop, where it
// goes to stop_running_run.
struct IdParams {
  std::string id;
};

struct DueParams {
  std::optional<std::string> reason;
};

// latest_per_task selects a separate query: it cannot be combined with task_id, and the status,
// limit and offset are not used with it.
struct ListRunsParams {
  std::optional<std::string> task_id;
  bool latest_per_task = false;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::optional<std::string> status;
};

// Only an array of tasks imports anything; its items are task documents.
struct ImportParams {
  nlohmann::json tasks;
};

}  // namespace
}  // namespace host::rpc::scheduled_rpc

namespace host::records {

// The unnamed namespace above is closed and reopened around these specializations because a
// template can only be specialized in a namespace that encloses it, here host::records.
template <>
struct RecordTraits<rpc::scheduled_rpc::IdParams> {
  using R = rpc::scheduled_rpc::IdParams;
  static constexpr std::string_view name = "IdParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
  };
};

template <>
struct RecordTraits<rpc::scheduled_rpc::DueParams> {
  using R = rpc::scheduled_rpc::DueParams;
  static constexpr std::string_view name = "DueParams";
  static inline const auto fields = std::tuple{
      optional("reason", &R::reason),
  };
};

template <>
struct RecordTraits<rpc::scheduled_rpc::ListRunsParams> {
  using R = rpc::scheduled_rpc::ListRunsParams;
  static constexpr std::string_view name = "ListRunsParams";
  // The defaults repeat the member initializers of ListRunsParams, so a changed default has to be
  // changed in both places.
  static inline const auto fields = std::tuple{
      optional("taskId", &R::task_id),
      defaulted("latestPerTask", &R::latest_per_task, false),
      defaulted("limit", &R::limit, std::int64_t{50}),
      defaulted("offset", &R::offset, std::int64_t{0}),
      optional("status", &R::status),
  };
};

template <>
struct RecordTraits<rpc::scheduled_rpc::ImportParams> {
  using R = rpc::scheduled_rpc::ImportParams;
  static constexpr std::string_view name = "ImportParams";
  // The default is JSON null, which is not an array, so a request without tasks ends up importing
  // an empty list.
  static inline const auto fields = std::tuple{
      defaulted("tasks", &R::tasks, nlohmann::json()),
  };
};

}  // namespace host::records

namespace host::rpc::scheduled_rpc {
namespace {

using Json = nlohmann::json;
using scheduled::member;

// A store step whose every failure answers INTERNAL with its own text.
template <typename T>
Result<T> or_internal(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()).as_internal());
  return r;
}

// A missing member and one of another type look the same to the caller: {"cadence": 5} gives no
// value, just as {} does. Use member() where presence itself matters.
std::optional<std::string> text_param(const Json& p, const char* name) {
  const Json* v = member(p, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An expiresAt text that does not read would expire the task at once while the answer says
// success, so create and update refuse it.
Status check_expires_param(const Json& p) {
  const Json* v = member(p, "expiresAt");
  // Only text is parsed here. A missing member, null or a number passes through untouched.
  if (!v || !v->is_string() || base::try_parse_rfc3339_ms(v->get<std::string>())) return {};
  return std::unexpected(
      Error::invalid_params("expiresAt must be an RFC3339 timestamp with an offset, integer milliseconds, or null"));
}

// The first failing check decides the answer, in the order schedule, configuration, expiry.
// Callers run it before their first store step, so a patch refused here has changed nothing.
Status check_patch(const Json& p) {
  if (auto st = check_schedule_param(p); !st) return st;
  if (auto st = check_config_params(p); !st) return st;
  return check_expires_param(p);
}

// No open workspace gives no value, which create_task and update_task write as an explicit null
// path.
std::optional<std::string> shell_project(const state::HostState& host) REQUIRES(host_state_lock) {
  if (host.current_workspace) return host.current_workspace->path;
  return std::nullopt;
}

Reply due(state::HostState& host, const DueParams& p) REQUIRES(host_state_lock) {
  using scheduled::automation::WakeReason;
  // Any reason other than "startup" or "resume", or none at all, is planned as a host delay and is
  // not refused.
  WakeReason reason = WakeReason::host_delay;
  if (p.reason == "startup") reason = WakeReason::startup;
  if (p.reason == "resume") reason = WakeReason::resume;
  auto planned = or_internal(scheduled::automation::plan_due_runs(host.db, base::now_ms(), reason));
  if (!planned) return std::unexpected(planned.error());
  records::DueRunsAnswer answer;
  for (auto& o : *planned) {
    // The id is copied before the occurrence is moved on the next step; the other order would read
    // a moved-from object. Both lists grow together, so ids[i] belongs to occurrences[i].
    answer.ids.push_back(o.id);
    answer.occurrences.push_back(std::move(o));
  }
  return records::encode(answer);
}

Reply list_runs(state::HostState& host, const ListRunsParams& p) REQUIRES(host_state_lock) {
  // This branch returns before the status is checked, so even an unknown status is not refused
  // when latestPerTask is true.
  if (p.latest_per_task) {
    if (p.task_id) return std::unexpected(Error::invalid_params("latestPerTask cannot be scoped to a single task"));
    auto runs = or_internal(scheduled::runs::latest_runs(host.db));
    if (!runs) return std::unexpected(runs.error());
    return records::encode(records::TaskRunsAnswer{std::move(*runs)});
  }
  // An unknown status is an error here, so that a misspelt filter is not mistaken for a task
  // without runs.
  if (p.status) {
    bool known = false;
    for (const char* s : {"error", "missed", "running", "aborted", "canceled", "completed", "result_unknown"})
      known = known || *p.status == s;
    if (!known) return std::unexpected(Error::invalid_params("invalid run status"));
  }
  auto runs = or_internal(scheduled::runs::list_runs(host.db, p.task_id, p.status, p.limit, p.offset));
  if (!runs) return std::unexpected(runs.error());
  return records::encode(records::TaskRunsAnswer{std::move(*runs)});
}

Reply import(state::HostState& host, const ImportParams& p) REQUIRES(host_state_lock) {
  std::vector<Json> items;
  // Anything that is not an array leaves items empty. With {"tasks": {}} the import still runs, on
  // no items, and the request is not refused.
  if (p.tasks.is_array()) items.assign(p.tasks.begin(), p.tasks.end());
  auto imported = or_internal(scheduled::import_tasks(host.db, items));
  if (!imported) return std::unexpected(imported.error());
  return records::encode(records::ScheduledImportAnswer{*imported});
}

Reply list(state::HostState& host) REQUIRES(host_state_lock) {
  auto tasks = or_internal(scheduled::list_tasks(host.db));
  if (!tasks) return std::unexpected(tasks.error());
  return records::encode(records::ScheduledTasksAnswer{std::move(*tasks)});
}

Reply stop(state::HostState& host, const IdParams& p) REQUIRES(host_state_lock) {
  auto stopped = or_internal(scheduled::runs::stop_running_run(host.db, p.id));
  if (!stopped) return std::unexpected(stopped.error());
  // An empty result is a normal answer with ok false and carries no run or session id. Only a
  // failure of the store step becomes an error.
  if (!*stopped) return records::encode(records::OkAnswer{false});
  return records::encode(records::StoppedRunAnswer{true, (*stopped)->run_id, (*stopped)->session_id});
}

}  // namespace

// Nothing is converted: 1 or "true" fails with the parameter's name in the text. On success the
// optional is set, for false as well as for true.
Result<std::optional<StrictFlag>> StrictFlag::from_param(const Json& v, std::string_view name) {
  if (!v.is_boolean()) return std::unexpected(Error::invalid_params(std::string(name) + " must be a boolean"));
  return StrictFlag{v.get<bool>()};
}

// Takes the document by value because the workspace path is rewritten before the store sees it.
Reply create_task(state::HostState& host, Json p, const std::optional<std::string>& project, bool from_shell)
    REQUIRES(host_state_lock) {
  if (auto st = check_patch(p); !st) return std::unexpected(st.error());
  // This has to come before the next step, which fills in the path only when none is present. For
  // a tool call with project /b and a given path /a, the given path is dropped here and /b is
  // written below.
  if (!from_shell && p.is_object()) p.erase("workspacePath");
  // A schedule member counts even when it is null. The tools rely on this: they send a null
  // schedule for a manual task, and so the task is still tied to the session's project.
  if (member(p, "schedule") && !member(p, "workspacePath")) p["workspacePath"] = project ? Json(*project) : Json(nullptr);
  auto task = scheduled::create_task(host.db, p);
  if (!task) return std::unexpected(map_task_error(task.error()));
  return records::encode(records::ScheduledTaskAnswer{std::move(*task)});
}

// Reads the stored task before the update because both the calendar check and the workspace path
// rule depend on what the task already holds. The lock keeps that record unchanged until the
// update is written.
Reply update_task(state::HostState& host, Json p, const std::optional<std::string>& project, bool from_shell)
    REQUIRES(host_state_lock) {
  if (auto st = check_patch(p); !st) return std::unexpected(st.error());
  const std::string id = text_param(p, "id").value_or("");
  const auto cadence = text_param(p, "cadence");
  // Tests presence, not content, so a null schedule also goes through the path rule below.
  const bool has_schedule = member(p, "schedule") != nullptr;
  // A task can hold a schedule whose time of day nobody confirmed. Switching it to "daily" by
  // cadence alone would turn that time into a real calendar time, so the patch must bring a
  // schedule; a task with calendarConfigured set may switch without one.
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
    // Only the shell may name a path itself, and a null path it sends counts as named too.
    const bool keep_given = from_shell && member(p, "workspacePath");
    if (!keep_given) {
      // A task with no schedule and no configured path takes the caller's project when a schedule
      // arrives. Otherwise the member is erased, since its presence would be read as a change, and
      // the stored path stays. Example: a first schedule sent from project /b stores /b; a later
      // schedule sent from /c leaves /b in place.
      if (*task && !(*task)->workspacePathConfigured && !(*task)->schedule)
        p["workspacePath"] = project ? Json(*project) : Json(nullptr);
      else if (p.is_object())
        p.erase("workspacePath");
    }
  }
  auto task = scheduled::update::update_task(host.db, p);
  if (!task) return std::unexpected(map_task_error(task.error()));
  // The store reports an unknown id as an empty success, not as a failure, so it has to be told
  // apart here before the record is dereferenced.
  if (!*task) return std::unexpected(Error::not_found("task not found"));
  return records::encode(records::ScheduledTaskAnswer{std::move(**task)});
}

// The store's flag is passed on as ok, so a false result is still a successful reply. The tools
// call this too, after their own project check.
Reply delete_task(state::HostState& host, const std::string& id) REQUIRES(host_state_lock) {
  auto deleted = or_internal(scheduled::delete_task(host.db, id));
  if (!deleted) return std::unexpected(deleted.error());
  return records::encode(records::OkAnswer{*deleted});
}

Reply finish_run(state::HostState& host, const FinishRunParams& p) REQUIRES(host_state_lock) {
  auto done = or_internal(scheduled::runs::finish_run(host.db, p.run_id, p.status, p.error_code));
  if (!done) return std::unexpected(done.error());
  return records::encode(records::OkAnswer{*done});
}

Status check_schedule_param(const Json& p) {
  const Json* s = member(p, "schedule");
  // Null is a valid value and ends the check, including the prompt check further down.
  if (!s || s->is_null()) return {};
  // Decoding comes first because validate_schedule works on the decoded form. Both failures keep
  // the domain's text but are answered as invalid parameters, not as INTERNAL.
  auto schedule = scheduled::deserialize_schedule(*s);
  if (!schedule) return std::unexpected(Error::invalid_params(schedule.error().message));
  if (auto st = scheduled::timing::validate_schedule(*schedule); !st)
    return std::unexpected(Error::invalid_params(st.error().message));
  // Reached only when the same patch holds a schedule that is not null. A missing prompt passes,
  // so an update can change the schedule alone; a prompt of spaces does not.
  if (auto prompt = text_param(p, "prompt"); prompt && base::trim(*prompt).empty())
    return std::unexpected(Error::invalid_params("prompt required"));
  return {};
}

Status check_config_params(const Json& p) {
  if (auto st = scheduled::automation::validate_config_input(p); !st)
    return std::unexpected(Error::invalid_params(st.error().message));
  return {};
}

// The code is chosen by the failure's text, so the wording used in the store is part of the
// contract: rewording a message there can change the code a caller receives. The first two texts
// must match in full, and the words below may stand anywhere. A text naming intervalMinutes
// becomes invalid parameters with the text kept; "database is locked" holds none of the words and
// becomes INTERNAL.
Error map_task_error(const Error& failure) {
  const std::string& text = failure.message;
  if (text == "CONFLICT") return Error::conflict("task revision is stale");
  if (text == "SCHEDULE_TASK_LIMIT") return Error(ErrorCode::schedule_task_limit, "scheduled task limit reached");
  for (const char* word : {"deleteAfterRun", "once", "at must", "intervalMinutes", "weekdays", "schedule"})
    if (text.find(word) != std::string::npos) return Error::invalid_params(text);
  return Error(failure).as_internal();
}

void register_scheduled_methods(MethodTable& table) {
  // Every method runs under the lock for the whole request.
  const MethodRules rules{};
  table.add<DueParams, records::DueRunsAnswer>("scheduled.due", rules, [](Call& call, const DueParams& p) { return due(call.host(), p); });
  // INTERNAL is left out of this list and the ones below, although the store steps can answer it.
  // An empty list therefore does not mean that the method cannot fail.
  table.answers("scheduled.due", {});
  table.add<RunParams, records::ScheduledRunStarted>("scheduled.run", rules,
                       [](Call& call, const RunParams& p) { return start_scheduled_run(call.host(), p); });
  // These are the codes returned by start_scheduled_run and by session_for_run beneath it. A new
  // refusal in either belongs in this list too.
  table.answers("scheduled.run", {ErrorCode::not_found, ErrorCode::invalid_params, ErrorCode::schedule_expired,
                                  ErrorCode::schedule_workspace_missing, ErrorCode::schedule_archived,
                                  {ErrorCode::plan, "PLAN_REQUIRES_INTERACTIVE_SESSION"}, ErrorCode::schedule_not_due,
                                  ErrorCode::schedule_already_running, ErrorCode::schedule_merged_session_conflict,
                                  ErrorCode::schedule_stopped});
  // A task document is handed on as given: its members' presence, null included, is the change.
  table.add<RawParams, records::ScheduledTaskAnswer>("scheduled.create", rules, [](Call& call, RawParams&& p) {
    // The last argument marks the shell as the caller, which lets a workspacePath in the document
    // stand. The open workspace serves only as the fallback.
    return create_task(call.host(), std::move(p.value), shell_project(call.host()), true);
  });
  table.answers("scheduled.create", {ErrorCode::invalid_params, ErrorCode::schedule_task_limit});
  table.add<RawParams, records::ScheduledTaskAnswer>("scheduled.update", rules, [](Call& call, RawParams&& p) {
    return update_task(call.host(), std::move(p.value), shell_project(call.host()), true);
  });
  table.answers("scheduled.update", {ErrorCode::invalid_params, ErrorCode::conflict, ErrorCode::not_found});
  table.add<IdParams, records::OkAnswer>("scheduled.delete", rules,
                      [](Call& call, const IdParams& p) { return delete_task(call.host(), p.id); });
  table.answers("scheduled.delete", {});
  table.add<ImportParams, records::ScheduledImportAnswer>("scheduled.import", rules,
                          [](Call& call, const ImportParams& p) { return import(call.host(), p); });
  table.answers("scheduled.import", {});
  table.add<NoParams, records::ScheduledTasksAnswer>("scheduled.list", rules, [](Call& call, const NoParams&) { return list(call.host()); });
  table.answers("scheduled.list", {});
  table.add<IdParams, records::ScheduledStopAnswer>("scheduled.stop", rules, [](Call& call, const IdParams& p) { return stop(call.host(), p); });
  table.answers("scheduled.stop", {});
  table.add<ListRunsParams, records::TaskRunsAnswer>("scheduled.listRuns", rules,
                            [](Call& call, const ListRunsParams& p) { return list_runs(call.host(), p); });
  table.answers("scheduled.listRuns", {ErrorCode::invalid_params});
  table.add<FinishRunParams, records::OkAnswer>("scheduled.finishRun", rules,
                             [](Call& call, const FinishRunParams& p) { return finish_run(call.host(), p); });
  table.answers("scheduled.finishRun", {});
  // Takes names under the prefix that have no method of their own. It reads no host state, so it
  // does not take the lock.
  table.add_prefix("scheduled.", {.lock = Lock::not_taken}, [](Call&, const RawParams&) -> Reply {
    return std::unexpected(Error::not_found("unknown scheduled method"));
  });
  table.answers("scheduled.", {ErrorCode::not_found});
}

}  // namespace host::rpc::scheduled_rpc
