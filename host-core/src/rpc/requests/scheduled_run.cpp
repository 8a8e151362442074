// scheduled.run: decides whether a task may run now, records the run, prepares its session
// and answers what the shell needs to start the turn.
#include "core/base/clock.hpp"
#include "stores/db/kv.hpp"
#include "core/fs/fs.hpp"
#include "core/records/json_writer.hpp"
#include "core/records/scheduled_answers.hpp"
#include "rpc/requests/scheduled_requests.hpp"
#include "domain/scheduled/runs.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/timing.hpp"
#include "domain/sessions/create.hpp"
#include "domain/sessions/rows.hpp"

namespace host::rpc::scheduled_rpc {
namespace {

using Json = nlohmann::json;
using records::ScheduledTaskRecord;
using scheduled::member;

// Six hours in milliseconds (6 × 3600 × 1000). An automatic run may start up to and including this
// long after its due time; one millisecond later it is answered as not due.
constexpr std::int64_t kDueWindowMs = 21600000;

// Every store step of a run answers INTERNAL with its own text.
Error internal(const Error& e) { return Error(e).as_internal(); }

// Closes a run this request opened and could not hand over; its own failure is ignored.
void close_run(db::DbConnection& db, const std::string& run_id, const char* status, const char* code) {
  (void)scheduled::runs::finish_run(db, run_id, status, std::string(code));
}

// Undoes only what this request made. A reused session holds earlier turns and must survive a
// failed start, which is what the created flag is for. A failed delete is ignored so that the
// caller's own error is the one reported.
void drop_session(state::HostState& host, const RunSession& session) REQUIRES(host_state_lock) {
  if (!session.created) return;
  sessions::StoreContext store{host.db, host.data_dir};
  (void)sessions::delete_session(store, session.id);
}

// A task with a schedule or a configured path uses its stored path even when that is empty. Only
// other tasks follow the open workspace, so where a scheduled task runs does not depend on what
// the user has open.
std::optional<std::string> run_project(const state::HostState& host, const ScheduledTaskRecord& task)
    REQUIRES(host_state_lock) {
  if (task.workspacePathConfigured || task.schedule) return task.workspacePath;
  if (host.current_workspace) return host.current_workspace->path;
  return std::nullopt;
}

}  // namespace

// Picks the session for a run. Unless outputMode is "merged", a new one is made each time. A
// merged task tries its remembered session, then another reusable one, then a new one, and stores
// the choice on the task.
Result<RunSession> session_for_run(state::HostState& host, const ScheduledTaskRecord& task) REQUIRES(host_state_lock) {
  auto settings = db::repositories::get_app_document(host.db, "app");
  if (!settings) return std::unexpected(internal(settings.error()));
  // Settings that were never saved become an empty object, so the default lookups below find
  // nothing instead of failing.
  const Json app = settings->value_or(Json::object());
  auto app_text = [&](const char* name) -> std::optional<std::string> {
    const Json* v = member(app, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  sessions::CreateSessionInput input;
  input.title = task.title;
  input.mode = "agent";
  // Provider and model fall back to the app defaults separately, each only when the task does not
  // set it.
  input.providerId = task.providerId ? task.providerId : app_text("defaultProviderId");
  input.modelId = task.modelId ? task.modelId : app_text("defaultModelId");
  input.projectPath = run_project(host, task);
  input.thinkingLevel = task.thinkingLevel;
  input.permissionMode = task.permissionMode;
  auto create = [&]() REQUIRES(host_state_lock) -> Result<RunSession> {
    auto made = sessions::create_session(host.db, input);
    if (!made) return std::unexpected(internal(made.error()));
    // created is true here and false for the reused sessions below; drop_session depends on that
    // difference.
    return RunSession{made->id, true};
  };
  if (task.outputMode != "merged") return create();

  std::optional<RunSession> chosen;
  // The remembered session counts only if it is still found in the project of this run. A task
  // whose project has changed therefore moves on to the search below.
  if (task.mergedSessionId) {
    auto live = scheduled::runs::session_in_project(host.db, *task.mergedSessionId, input.projectPath);
    if (!live) return std::unexpected(internal(live.error()));
    if (*live) chosen = RunSession{*task.mergedSessionId, false};
  }
  if (!chosen) {
    auto reusable = scheduled::runs::find_reusable_session(host.db, task.id, input.projectPath);
    if (!reusable) return std::unexpected(internal(reusable.error()));
    if (*reusable) chosen = RunSession{**reusable, false};
  }
  if (!chosen) {
    auto made = create();
    if (!made) return made;
    chosen = *made;
  }
  // The write is skipped when the task already names this session. With no remembered session the
  // comparison is unequal, so a first choice is always stored.
  if (task.mergedSessionId != chosen->id) {
    if (auto bound = scheduled::set_merged_session(host.db, task.id, chosen->id); !bound) {
      // A session made a moment ago is removed again, since the task would not remember it. A
      // reused one is left alone.
      drop_session(host, *chosen);
      return std::unexpected(
          Error(ErrorCode::schedule_merged_session_conflict, "merged session is already bound to another task"));
    }
  }
  return *chosen;
}

// Works in two phases. Up to start_run the request is only checked, and a refusal leaves no run
// behind. Once start_run has recorded the run, a failure to prepare or bind the session must close
// it, or the task would go on counting as running.
Reply start_scheduled_run(state::HostState& host, const RunParams& p) REQUIRES(host_state_lock) {
  auto loaded = scheduled::get_task(host.db, p.id);
  if (!loaded) return std::unexpected(internal(loaded.error()));
  if (!*loaded) return std::unexpected(Error::not_found("task not found"));
  const ScheduledTaskRecord task = std::move(**loaded);
  const bool automatic = p.automatic && p.automatic->value;
  const std::int64_t now = base::now_ms();

  // A task expires at the very moment given, as now equal to expiresAt is refused. The check
  // covers manual starts too. Pausing is a side step: its failure is ignored and the answer stays
  // the same.
  if (auto expires = scheduled::record_time_ms(task.expiresAt); expires && *expires <= now) {
    (void)scheduled::pause_task(host.db, task.id, "expired");
    return std::unexpected(Error(ErrorCode::schedule_expired, "task has expired"));
  }
  // A task without a path skips this check. A path that exists but is not a directory counts as
  // missing.
  if (task.workspacePath && !fs::real().stat(*task.workspacePath).is_dir) {
    (void)scheduled::pause_task(host.db, task.id, "workspaceMissing");
    return std::unexpected(Error(ErrorCode::schedule_workspace_missing, "task workspace is missing"));
  }
  if (task.archived) return std::unexpected(Error(ErrorCode::schedule_archived, "task is archived"));
  if (task.mode == "plan" || task.mode == "goal")
    return std::unexpected(Error(ErrorCode::plan, "PLAN_REQUIRES_INTERACTIVE_SESSION"));

  std::string trigger = automatic ? "scheduled" : "manual";
  // A given trigger replaces the label but not the automatic flag: automatic with
  // "missed_recovery" still passes through the due checks below.
  if (const auto& given = p.trigger) {
    if (*given != "agent" && *given != "manual" && *given != "scheduled" && *given != "missed_recovery")
      return std::unexpected(Error::invalid_params("invalid run trigger"));
    trigger = *given;
  }
  std::optional<std::int64_t> occurrence;
  if (p.scheduled_for) occurrence = base::parse_rfc3339_ms(*p.scheduled_for);

  // Kept apart from next because an empty next has two meanings: leave the stored time alone when
  // this is false, or store that no further run follows when it is true.
  bool set_next = false;
  std::optional<std::int64_t> next;
  // A start that is neither "agent" nor automatic takes no branch here, so a user can run a
  // disabled or paused task by hand.
  if (trigger == "agent") {
    if (!task.enabled || task.pauseReason) return std::unexpected(Error(ErrorCode::schedule_not_due, "task is not runnable"));
  } else if (automatic) {
    const auto due = scheduled::record_time_ms(task.nextRunAt);
    // The caller's occurrence must equal the stored due time. If the task has moved on to a later
    // time since the caller looked, the old occurrence is refused and does not run again. The
    // schedule is required because next_run_on_grid dereferences it below.
    const bool runnable = task.enabled && !task.pauseReason && due && now >= *due && (!occurrence || *occurrence == *due) &&
                          now - *due <= kDueWindowMs && task.schedule;
    if (!runnable) return std::unexpected(Error(ErrorCode::schedule_not_due, "task is no longer due"));
    // The run is recorded under the time it was due, not the time it started.
    occurrence = due;
    if (task.cadence != "once") {
      set_next = true;
      next = scheduled::timing::next_run_on_grid(*task.schedule, task.cadence, *due, now);
    }
  }

  // The host's writer: a stored title or prompt that is not UTF-8 would make dump() throw.
  const Json snapshot = scheduled::build_run_snapshot(task);
  scheduled::runs::StartRequest request{task.id,       trigger,  occurrence, records::to_json_text(snapshot), task.revision,
                                        set_next,      next,     trigger == "agent"};
  auto started = scheduled::runs::start_run(host.db, request);
  if (!started) return std::unexpected(internal(started.error()));
  // An empty result means a run is already open. This is found before a session is created, so a
  // second request leaves no stray session.
  if (!*started) return std::unexpected(Error(ErrorCode::schedule_already_running, "task is already running"));
  const std::string run_id = **started;

  auto session = session_for_run(host, task);
  if (!session) {
    close_run(host.db, run_id, "error", "SCHEDULE_DISPATCH_FAILED");
    return std::unexpected(session.error());
  }
  auto bound = scheduled::runs::bind_run_session(host.db, run_id, session->id);
  if (!bound) {
    drop_session(host, *session);
    close_run(host.db, run_id, "error", "SCHEDULE_DISPATCH_FAILED");
    return std::unexpected(internal(bound.error()));
  }
  // The binding step worked but found a run that can no longer take a session. It is closed as
  // canceled, not as an error, so the history shows a stop.
  if (!*bound) {
    drop_session(host, *session);
    close_run(host.db, run_id, "canceled", "SCHEDULE_STOPPED");
    return std::unexpected(Error(ErrorCode::schedule_stopped, "task run was stopped before dispatch"));
  }
  // Choosing a merged session may have changed the task since it was loaded, so the answer carries
  // a fresh record. If the task is gone, the copy from the start of the request is used.
  auto reloaded = scheduled::get_task(host.db, task.id);
  if (!reloaded) return std::unexpected(internal(reloaded.error()));
  // The prompt comes from the snapshot stored with the run, so the turn uses the same text as the
  // record; the task's own prompt is the fallback.
  const Json* prompt = member(snapshot, "prompt");
  records::ScheduledRunStarted answer{session->id,
                                      prompt && prompt->is_string() ? prompt->get<std::string>() : task.prompt,
                                      *reloaded ? std::move(**reloaded) : task,
                                      run_id,
                                      trigger,
                                      std::nullopt};
  // A manual start without scheduledFor has no occurrence, and the field stays empty.
  if (occurrence) answer.scheduledFor = base::format_rfc3339_ms(*occurrence);
  return records::encode(answer);
}

}  // namespace host::rpc::scheduled_rpc
