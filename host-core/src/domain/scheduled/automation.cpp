/*
 * Decides which scheduled tasks should run now, keeps their next run times moving, and finds or
 * disables the tasks of one project path. plan_due_runs expires old tasks, takes the run requests,
 * then the due slots, and returns triggers without starting a run itself. A slot it gives up is
 * recorded as missed and the task moves on to its next slot. A slot it hands out keeps its
 * next_run_at here; start_run can set the next one in the transaction that inserts the run.
 */
#include "domain/scheduled/automation.hpp"

#include <set>

#include "core/base/clock.hpp"
#include "stores/db/project_paths.hpp"
#include "domain/scheduled/runs.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/timing.hpp"

namespace host::scheduled::automation {
namespace {

// Signed overflow would be undefined, so the result is pinned to the end it ran past: the largest
// value minus -1 stays the largest value.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The inner bool is dropped on purpose: false means that the slot is already recorded or the task
// is gone, and neither should stop the planning.
Status record_missed(db::DbConnection& db, const ScheduledTaskRecord& task, std::int64_t slot, std::string_view code,
                     bool catch_up) {
  auto recorded = runs::record_missed_run(db, {task.id, slot, std::string(code), task.revision, catch_up});
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

}  // namespace

std::string_view missed_code(WakeReason reason) {
  switch (reason) {
    case WakeReason::startup:
      return "SCHEDULE_MISSED_STARTUP";
    case WakeReason::resume:
      return "SCHEDULE_MISSED_RESUME";
    // Leaves the switch for the return after it, so every path out of the function yields a code.
    case WakeReason::host_delay:
      break;
  }
  return "SCHEDULE_MISSED_HOST_DELAY";
}

Result<std::vector<records::TaskRunTrigger>> plan_due_runs(db::DbConnection& db, std::int64_t now, WakeReason reason) {
  // Runs before the lists are read, so that they see expired tasks as disabled and without a next
  // run. A task whose expires_at equals now is expired already, and one that has a pause_reason
  // keeps it.
  auto swept = db.execute(
      "UPDATE scheduled_tasks SET enabled = 0, pause_reason = 'expired', next_run_at = NULL, "
      "config_json = json_set(config_json, '$.nextRunAt', json('null')), updated_at = ?1 WHERE enabled = 1 "
      "AND archived = 0 AND pause_reason IS NULL AND expires_at IS NOT NULL AND expires_at <= ?1",
      now);
  if (!swept) return std::unexpected(swept.error());

  std::vector<records::TaskRunTrigger> out;
  // Remembers the ids handed out on request, so a task that is also due gets one trigger and not
  // two.
  std::set<std::string> requested;
  auto requests = list_requested_runs(db);
  if (!requests) return std::unexpected(requests.error());
  for (const auto& [id, at] : *requests) {
    auto running = runs::has_running_run(db, id);
    if (!running) return std::unexpected(running.error());
    // The request is not cleared here and can be taken up by a later call. The id also stays out
    // of requested, so a due slot of the same task is still handled below.
    if (*running) continue;
    requested.insert(id);
    out.push_back({id, base::format_rfc3339_ms(at), "agent", false, std::nullopt});
  }

  auto due = list_due_tasks(db, now);
  if (!due) return std::unexpected(due.error());
  for (const auto& task : *due) {
    if (requested.contains(task.id)) continue;
    // Without a readable nextRunAt the slot is now, which makes the lateness 0 and the run on
    // time.
    const std::int64_t slot = record_time_ms(task.nextRunAt).value_or(now);
    auto running = runs::has_running_run(db, task.id);
    if (!running) return std::unexpected(running.error());
    if (*running) {
      // A once task is left untouched: no missed record is made and its nextRunAt stays.
      if (task.cadence == "once") continue;
      // The record comes before the advance, because the advance moves nextRunAt off this slot. If
      // the advance fails, the slot is found again and record_missed_run does not enter it twice.
      if (auto st = record_missed(db, task, slot, "SCHEDULE_MISSED_OVERLAP", false); !st) return std::unexpected(st.error());
      if (auto st = advance_next_run(db, task.id, now); !st) return std::unexpected(st.error());
      continue;
    }
    // Three bands follow. 60000 ms late is within kOnTimeMs and runs as scheduled; 600000 ms is
    // within kCatchUpMs, so the slot is recorded as missed and still handed out as a recovery;
    // 25000000 ms is past both, so it is recorded and skipped.
    const std::int64_t late = saturating_sub(now, slot);
    if (late <= kOnTimeMs) {
      out.push_back({task.id, base::format_rfc3339_ms(slot), "scheduled", false, std::nullopt});
    } else if (late <= kCatchUpMs) {
      const std::string code(missed_code(reason));
      if (auto st = record_missed(db, task, slot, code, true); !st) return std::unexpected(st.error());
      out.push_back({task.id, base::format_rfc3339_ms(slot), "missed_recovery", true, code});
    } else {
      if (auto st = record_missed(db, task, slot, "SCHEDULE_MISSED_EXPIRED_WINDOW", false); !st)
        return std::unexpected(st.error());
      if (auto st = advance_next_run(db, task.id, now); !st) return std::unexpected(st.error());
    }
  }
  return out;
}

// The slot being left serves as the anchor of the grid, with now only as a substitute. A task
// without a schedule gets a null next run, which also disables it; a task that no longer exists is
// no failure.
Status advance_next_run(db::DbConnection& db, std::string_view task_id, std::int64_t now) {
  auto task = get_task(db, task_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return {};
  if (!(*task)->schedule) return runs::set_next_run_at(db, task_id, std::nullopt);
  const std::int64_t anchor = record_time_ms((*task)->nextRunAt).value_or(now);
  return runs::set_next_run_at(db, task_id, timing::next_run_on_grid(*(*task)->schedule, (*task)->cadence, anchor, now));
}

Status fill_missing_next_runs(db::DbConnection& db) {
  auto tasks = list_tasks(db);
  if (!tasks) return std::unexpected(tasks.error());
  for (const auto& task : *tasks) {
    // Skips tasks that have a next run, run once or lack a schedule. Each remaining task is
    // written in a transaction of its own, so those filled before a failure stay filled.
    if (task.nextRunAt || task.cadence == "once" || !task.schedule) continue;
    if (auto st = runs::set_next_run_at(db, task.id, timing::next_run_after(*task.schedule, task.cadence, base::now_ms()));
        !st)
      return st;
  }
  return {};
}

Result<std::vector<ScheduledTaskRecord>> tasks_in_project(db::DbConnection& db, std::string_view project_path) {
  std::vector<ScheduledTaskRecord> out;
  // A path that cannot be normalized matches no task and gives an empty list. Past this point
  // wanted holds a value, so a task whose own path fails to normalize cannot match by both being
  // null.
  auto wanted = db::repositories::normalize_project_path(project_path);
  if (!wanted) return out;
  auto tasks = list_tasks(db);
  if (!tasks) return std::unexpected(tasks.error());
  for (auto& task : *tasks) {
    if (!task.workspacePath) continue;
    if (db::repositories::normalize_project_path(*task.workspacePath) == wanted) out.push_back(std::move(task));
  }
  return out;
}

Result<bool> project_has_running_task(db::DbConnection& db, std::string_view project_path) {
  auto tasks = tasks_in_project(db, project_path);
  if (!tasks) return std::unexpected(tasks.error());
  for (const auto& task : *tasks) {
    auto running = runs::has_running_run(db, task.id);
    // Ends at the first error or the first running task, and running already holds the right
    // answer for both.
    if (!running || *running) return running;
  }
  return false;
}

Status disable_project_tasks(db::DbConnection& db, std::string_view project_path) {
  auto tasks = tasks_in_project(db, project_path);
  if (!tasks) return std::unexpected(tasks.error());
  // The flags fall together or not at all: the commit comes after the last update, and an early
  // return leaves without it.
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& task : *tasks)
    if (auto n = db.execute("UPDATE scheduled_tasks SET enabled = 0, updated_at = ?1 WHERE id = ?2", base::now_ms(),
                            task.id);
        !n)
      return std::unexpected(n.error());
  return tx->commit();
}

}  // namespace host::scheduled::automation
