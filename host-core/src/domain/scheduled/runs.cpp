/*
 * Keeps the history of runs in task_runs and the task state that follows from it: next run, error
 * count and pause. A run begins in start_run, may be bound to a session, and ends through
 * finish_run, directly or by stop_running_run, or through abort_running_runs. Slots that did not
 * run enter as 'missed' rows that are finished from the start. The status 'running' serves as the
 * lock of a task, which start_run tests as it inserts. Each statement here that sets next_run_at
 * also sets its copy in config_json, and the two must stay equal.
 */
#include "domain/scheduled/runs.hpp"

#include <algorithm>
#include <limits>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "stores/notifications/notifications.hpp"

namespace host::scheduled::runs {
namespace {

constexpr std::int64_t kRunsKeptPerTask = 100;

// run_from_row reads these columns by position, so a change of order here needs the same change
// there. The text ends after the table name so that a WHERE or an alias can be joined on.
constexpr db::SqlPiece kRunSelect =
    "SELECT id, task_id, session_id, status, error_code, started_at, ended_at, scheduled_for, trigger, task_revision "
    "FROM task_runs ";

records::TaskRunRecord run_from_row(const db::Row& r) {
  records::TaskRunRecord run;
  run.id = r.text(0);
  run.taskId = r.text(1);
  run.sessionId = r.opt_text(2);
  run.status = r.text(3);
  run.errorCode = r.opt_text(4);
  run.startedAt = base::format_rfc3339_ms(r.int64(5));
  if (auto ended = r.opt_int64(6)) run.endedAt = base::format_rfc3339_ms(*ended);
  if (auto slot = r.opt_int64(7)) run.scheduledFor = base::format_rfc3339_ms(*slot);
  run.trigger = r.opt_text(8);
  run.taskRevision = r.opt_int64(9);
  return run;
}

// The unique indexes answer "already running" and "already missed" as constraint failures.
bool is_constraint(const Error& e) { return e.message.find("constraint failed") != std::string::npos; }

// Limits the stored status to a fixed set. Other words, "running" among them, become "completed",
// so a finished run can never keep the status that blocks the next start.
std::string known_status(std::string_view status) {
  for (const char* s : {"error", "aborted", "canceled", "completed", "result_unknown"})
    if (status == s) return s;
  return "completed";
}

// Used for durations: a stored start time far out of range gives the largest or smallest value
// instead of undefined overflow.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The test for enabled = 1 lets a task that is already off keep its own pause_reason.
constexpr std::string_view kPause =
    "UPDATE scheduled_tasks SET enabled = 0, pause_reason = ?1, next_run_at = NULL, "
    "config_json = json_set(config_json, '$.nextRunAt', json('null')), updated_at = ?2 WHERE id = ?3 AND enabled = 1";

}  // namespace

Json serialize_task_run(const records::TaskRunRecord& run) { return records::encode(run); }

// Opens no transaction, so that start_run can call it inside its own. A null next clears the
// column and the JSON copy and also disables the task; a time leaves the enabled flag as it is and
// does not switch a disabled task back on.
Status write_next_run_at(db::DbConnection& db, std::string_view task_id, std::optional<std::int64_t> next,
                         std::int64_t now) {
  return db::status_of(db.execute(
      "UPDATE scheduled_tasks SET next_run_at = ?1, config_json = json_set(config_json, '$.nextRunAt', "
      "CASE WHEN ?1 IS NULL THEN json('null') ELSE ?1 END), enabled = CASE WHEN ?1 IS NULL THEN 0 ELSE enabled END, "
      "updated_at = ?2 WHERE id = ?3",
      next, now, task_id));
}

Status set_next_run_at(db::DbConnection& db, std::string_view task_id, std::optional<std::int64_t> next) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = write_next_run_at(db, task_id, next, base::now_ms()); !st) return st;
  return tx->commit();
}

// Returns the new run's id, or an empty optional when the task already has a running run. That
// case is an ordinary answer and leaves without a commit.
Result<std::optional<std::string>> start_run(db::DbConnection& db, const StartRequest& rq) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  const std::string id = base::new_random_uuid();
  const std::int64_t now = base::now_ms();
  // Test and insert are one statement, so no other start can slip in between them. Zero rows means
  // that a run is under way, and a constraint failure is read the same way.
  auto inserted = db.execute(
      "INSERT INTO task_runs (id, task_id, status, trigger, started_at, scheduled_for, snapshot_json, task_revision) "
      "SELECT ?1, ?2, 'running', ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS "
      "(SELECT 1 FROM task_runs WHERE task_id = ?2 AND status = 'running')",
      id, rq.task_id, rq.trigger, now, rq.scheduled_for, rq.snapshot_json, rq.task_revision);
  if (!inserted) {
    if (is_constraint(inserted.error())) return std::optional<std::string>();
    return std::unexpected(inserted.error());
  }
  if (*inserted == 0) return std::optional<std::string>();
  // A pending request is cleared only if the caller says so; a run started for another reason
  // leaves run_requested_at standing for later.
  auto touched = db.execute(
      "UPDATE scheduled_tasks SET last_run_at = ?1, updated_at = ?1, "
      "run_requested_at = CASE WHEN ?2 THEN NULL ELSE run_requested_at END WHERE id = ?3",
      now, rq.clear_run_request, rq.task_id);
  if (!touched) return std::unexpected(touched.error());
  // The separate flag is needed because a null next_run_at has a meaning of its own: it disables
  // the task. Without the flag, "leave it alone" could not be told from "no further run".
  if (rq.set_next_run)
    if (auto st = write_next_run_at(db, rq.task_id, rq.next_run_at, now); !st) return std::unexpected(st.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return std::optional<std::string>(id);
}

Result<bool> finish_run(db::DbConnection& db, std::string_view run_id, std::string_view status_word,
                        const std::optional<std::string>& error_code) {
  const std::string status = known_status(status_word);
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  struct Running {
    std::string task_id;
    std::int64_t started_at;
    std::string cadence;
    bool delete_after_run;
  };
  // Finds the run only while it is running and its task exists. A second call for the same run
  // therefore returns false and does not count its outcome twice.
  auto found = db.query_optional(
      "SELECT r.task_id, r.started_at, t.cadence, t.delete_after_run FROM task_runs r JOIN scheduled_tasks t "
      "ON t.id = r.task_id WHERE r.id = ?1 AND r.status = 'running'",
      [](const db::Row& r) { return Running{r.text(0), r.int64(1), r.text(2), r.boolean(3)}; }, run_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const Running& run = **found;
  const std::int64_t now = base::now_ms();
  const std::int64_t duration = saturating_sub(now, run.started_at);
  auto ended = db.execute("UPDATE task_runs SET status = ?1, error_code = ?2, ended_at = ?3 WHERE id = ?4", status,
                          error_code, now, run_id);
  if (!ended) return std::unexpected(ended.error());
  // Holds the outcome of whichever branch updates the task, so one check after the branches covers
  // them all.
  Result<std::int64_t> accounted = 0;
  // A success ends a series of failures: the count returns to 0 and the last error is cleared.
  if (status == "completed") {
    accounted = db.execute(
        "UPDATE scheduled_tasks SET consecutive_errors = 0, last_error = NULL, last_duration_ms = ?1, updated_at = ?2 "
        "WHERE id = ?3",
        duration, now, run.task_id);
  } else if (status == "error" || status == "result_unknown") {
    // An unknown result counts as a failure. Without an error_code the former last_error stays,
    // but the count still rises.
    accounted = db.execute(
        "UPDATE scheduled_tasks SET consecutive_errors = consecutive_errors + 1, last_error = COALESCE(?1, last_error), "
        "last_duration_ms = ?2, updated_at = ?3 WHERE id = ?4",
        error_code, duration, now, run.task_id);
    if (accounted) {
      // Read after the increment and inside the same transaction, so this failure is included: the
      // one that brings the count up to kFailureCircuit is the one that pauses the task.
      auto errors = query_consecutive_errors(db, run.task_id);
      if (!errors) return std::unexpected(errors.error());
      if (*errors >= kFailureCircuit) accounted = db.execute(kPause, "failureCircuit", now, run.task_id);
    }
  } else {
    // Aborted and canceled runs neither raise nor reset the count, so stopping a run between two
    // failures does not break their series.
    accounted = db.execute(
        "UPDATE scheduled_tasks SET last_error = COALESCE(?1, last_error), last_duration_ms = ?2, updated_at = ?3 "
        "WHERE id = ?4",
        error_code, duration, now, run.task_id);
  }
  if (!accounted) return std::unexpected(accounted.error());
  // A once task is used up by its run, whatever the status. A failed dispatch is the exception and
  // leaves the enabled flag and the next run as they stand. An absent error_code compares unequal
  // to the text, so a clean run takes this path too.
  if (run.cadence == "once" && error_code != "SCHEDULE_DISPATCH_FAILED") {
    auto ended_once = db.execute(
        "UPDATE scheduled_tasks SET enabled = 0, next_run_at = NULL, "
        "config_json = json_set(config_json, '$.nextRunAt', json('null')), updated_at = ?1 WHERE id = ?2",
        now, run.task_id);
    if (!ended_once) return std::unexpected(ended_once.error());
    // Deletion applies to once tasks only and also follows a failed or canceled run. It comes
    // after the updates, which need the task's row.
    if (run.delete_after_run)
      if (auto gone = db.execute("DELETE FROM scheduled_tasks WHERE id = ?1", run.task_id); !gone)
        return std::unexpected(gone.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return true;
}

// Ends the run through finish_run, so the usual accounting applies: the stop does not count as an
// error, SCHEDULE_STOPPED becomes the last error, and a once task is finished by it. The run's id
// and session go back to the caller; an empty optional means that nothing was running.
Result<std::optional<StoppedRun>> stop_running_run(db::DbConnection& db, std::string_view task_id) {
  auto running = db.query_optional(
      "SELECT id, session_id FROM task_runs WHERE task_id = ?1 AND status = 'running' ORDER BY started_at DESC LIMIT 1",
      [](const db::Row& r) { return StoppedRun{r.text(0), r.opt_text(1)}; }, task_id);
  if (!running) return std::unexpected(running.error());
  if (!*running) return std::optional<StoppedRun>();
  if (auto done = finish_run(db, (*running)->run_id, "canceled", std::string("SCHEDULE_STOPPED")); !done)
    return std::unexpected(done.error());
  return std::move(*running);
}

Result<bool> record_missed_run(db::DbConnection& db, const MissedRequest& rq) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The title is needed for the notification, and finding none shows that the task is gone, which
  // gives false and not an error.
  auto title = db.query_optional("SELECT title FROM scheduled_tasks WHERE id = ?1",
                                 [](const db::Row& r) { return r.text(0); }, rq.task_id);
  if (!title) return std::unexpected(title.error());
  if (!*title) return false;
  const std::string id = base::new_random_uuid();
  const std::int64_t now = base::now_ms();
  // A slot is recorded once per task: the same task_id and scheduled_for again insert nothing and
  // give false. Start and end get the same time because the run never took place.
  auto inserted = db.execute(
      "INSERT INTO task_runs (id, task_id, status, trigger, error_code, started_at, ended_at, scheduled_for, "
      "task_revision) SELECT ?1, ?2, 'missed', 'scheduled', ?3, ?4, ?4, ?5, ?6 WHERE NOT EXISTS "
      "(SELECT 1 FROM task_runs WHERE task_id = ?2 AND status = 'missed' AND scheduled_for = ?5)",
      id, rq.task_id, rq.error_code, now, rq.scheduled_for, rq.task_revision);
  if (!inserted) {
    if (is_constraint(inserted.error())) return false;
    return std::unexpected(inserted.error());
  }
  if (*inserted == 0) return false;
  // Belongs to the same transaction as the row. If the notification fails, the function returns
  // before the commit, and a repeated slot has already returned above and notifies nobody again.
  auto item = notifications::record_scheduled_missed(db, id, rq.task_id, **title, rq.scheduled_for, rq.error_code,
                                                     rq.catch_up);
  if (!item) return std::unexpected(item.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return true;
}

// Only a running run can take a session; false tells the caller that the run has ended or does not
// exist.
Result<bool> bind_run_session(db::DbConnection& db, std::string_view run_id, std::string_view session_id) {
  auto n = db.execute("UPDATE task_runs SET session_id = ?1 WHERE id = ?2 AND status = 'running'", session_id, run_id);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// A null project_path drops the path condition, so any session that is not deleted passes.
// find_reusable_session reads null differently.
Result<bool> session_in_project(db::DbConnection& db, std::string_view session_id,
                                const std::optional<std::string>& project_path) {
  return db.query_row(
      "SELECT EXISTS (SELECT 1 FROM sessions s LEFT JOIN projects p ON p.id = s.project_id WHERE s.id = ?1 "
      "AND s.deleted_at IS NULL AND (?2 IS NULL OR p.path = ?2))",
      [](const db::Row& r) { return r.boolean(0); }, session_id, project_path);
}

// Picks the session of the task's latest run whose session still exists and is not deleted. Here a
// null project_path asks for a session without a project, so a session from some project is not
// reused for a task that has none.
Result<std::optional<std::string>> find_reusable_session(db::DbConnection& db, std::string_view task_id,
                                                         const std::optional<std::string>& project_path) {
  return db.query_optional(
      "SELECT r.session_id FROM task_runs r JOIN sessions s ON s.id = r.session_id AND s.deleted_at IS NULL "
      "LEFT JOIN projects p ON p.id = s.project_id WHERE r.task_id = ?1 AND "
      "((?2 IS NULL AND s.project_id IS NULL) OR (?2 IS NOT NULL AND p.path = ?2)) "
      "ORDER BY r.started_at DESC LIMIT 1",
      [](const db::Row& r) { return r.text(0); }, task_id, project_path);
}

Result<std::vector<records::TaskRunRecord>> list_runs(db::DbConnection& db, const std::optional<std::string>& task_id,
                                                      const std::optional<std::string>& status, std::int64_t limit,
                                                      std::int64_t offset) {
  // A limit of 0 becomes 1 and 500 becomes 200. The lower bound matters because SQLite reads a
  // negative LIMIT as no limit at all.
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  offset = std::max<std::int64_t>(offset, 0);
  return db.query_all(db::sql_join<kRunSelect,
                          "WHERE (?1 IS NULL OR task_id = ?1) AND (?2 IS NULL OR status = ?2) "
                          "ORDER BY started_at DESC LIMIT ?3 OFFSET ?4">,
                      run_from_row, task_id, status, limit, offset);
}

// Keeps a run if the same task has no later one. Runs that started in the same millisecond are
// told apart by id, so each task yields a single row.
Result<std::vector<records::TaskRunRecord>> latest_runs(db::DbConnection& db) {
  return db.query_all(db::sql_join<kRunSelect,
                          "r WHERE NOT EXISTS (SELECT 1 FROM task_runs o WHERE o.task_id = r.task_id AND "
                          "(o.started_at > r.started_at OR (o.started_at = r.started_at AND o.id > r.id))) "
                          "ORDER BY started_at DESC">,
                      run_from_row);
}

// EXISTS gives one row even for an unknown task, which then simply reads as false.
Result<bool> has_running_run(db::DbConnection& db, std::string_view task_id) {
  return db.query_row("SELECT EXISTS (SELECT 1 FROM task_runs WHERE task_id = ?1 AND status = 'running')",
                      [](const db::Row& r) { return r.boolean(0); }, task_id);
}

Result<bool> session_has_running_run(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT EXISTS (SELECT 1 FROM task_runs WHERE session_id = ?1 AND status = 'running')",
                      [](const db::Row& r) { return r.boolean(0); }, session_id);
}

Result<std::int64_t> query_consecutive_errors(db::DbConnection& db, std::string_view task_id) {
  return db.query_row("SELECT consecutive_errors FROM scheduled_tasks WHERE id = ?1",
                      [](const db::Row& r) { return r.int64(0); }, task_id);
}

// Closes all running rows at once, which frees their tasks for a new start. An error_code already
// present is kept, and the error counts of the tasks are not touched.
Status abort_running_runs(db::DbConnection& db, std::int64_t now) {
  return db::status_of(db.execute("UPDATE task_runs SET status = 'aborted', error_code = COALESCE(error_code, ?2), "
                                  "ended_at = ?1 WHERE status = 'running'",
                                  now, "SCHEDULE_RUN_INTERRUPTED"));
}

// Ranks the runs within each task, newest first, and deletes those beyond kRunsKeptPerTask. A task
// with 103 runs loses its 3 oldest, and a busy task cannot push out the history of a quiet one.
Status trim_runs(db::DbConnection& db) {
  return db::status_of(
      db.execute("DELETE FROM task_runs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
                 "(PARTITION BY task_id ORDER BY started_at DESC) AS rn FROM task_runs) WHERE rn > ?1)",
                 kRunsKeptPerTask));
}

}  // namespace host::scheduled::runs
