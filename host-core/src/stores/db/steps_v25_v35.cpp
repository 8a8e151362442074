// Steps from schema 25 to 35, one version each; two of them rebuild the notification store.
#include "core/base/clock.hpp"
#include "stores/db/schema.hpp"
#include "stores/db/steps.hpp"

namespace host::db::migrations {
namespace {

// Steps here mostly name what they need: add_columns and create_indexes look the definitions up in
// the schema by name, and run_step_frame wraps each body in backup, transaction and version write.
// Columns come before the indexes and backfills that use them, and conflicting rows are settled
// before unique indexes are made. The steps from 27 and from 30 also copy notifications into a new
// table that takes over the name. The helper below words the failures: texts(27, true) gives
// "apply schema v27 to v28 migration; backup {} remains" and the same with "commit", while the
// steps from 25 and 26 go without the apply text.
StepTexts texts(std::int64_t from, bool with_apply) {
  const std::string span = "schema v" + std::to_string(from) + " to v" + std::to_string(from + 1) + " migration";
  StepTexts t;
  if (with_apply) t.apply = "apply " + span + "; backup {} remains";
  t.commit = "commit " + span + "; backup {} remains";
  return t;
}

// Adds each missing column of `table` as the fresh schema defines it.
Status add_columns(DbConnection& db, std::string_view table, std::initializer_list<std::string_view> columns) {
  // Columns are added one at a time, so a failure at the third leaves the first two added but
  // uncommitted; call this only inside a step's transaction. SQLite's ADD COLUMN takes no PRIMARY
  // KEY or UNIQUE column, and a NOT NULL one needs a default that is not null, which limits what
  // can be listed.
  for (std::string_view column : columns) {
    auto definition = schema::column_definition(table, column);
    if (!definition) return std::unexpected(definition.error());
    if (auto st = add_column_if_missing(db, table, column, *definition); !st) return st;
  }
  return {};
}

// All names are looked up before any SQL runs, so a failed lookup leaves no index behind. The
// columns the indexes use must exist by then.
Status create_indexes(DbConnection& db, std::initializer_list<std::string_view> indexes) {
  auto statements = schema::index_statements(indexes);
  if (!statements) return std::unexpected(statements.error());
  return db.execute_batch(StepSql::of(*statements));
}

// The two column lists pair up by position. Old rows have no source for the new columns and get
// constants: every row becomes 'open' and not blocking, even one already read, and updated_at
// takes created_at, so a row created at 5000 is also updated at 5000. A kind outside the CHECK
// list makes the copy fail, and the step with it.
constexpr std::string_view kNotificationsV28 = R"(
CREATE TABLE notifications_v28 (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('task.completed', 'task.failed', 'task.uncertain', 'permission.pending', 'question.pending', 'plan.pending', 'delivery.failed')),
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  session_title TEXT NOT NULL,
  turn_id TEXT,
  subject_id TEXT,
  error_code TEXT,
  blocking INTEGER NOT NULL DEFAULT 0 CHECK (blocking IN (0, 1)),
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'snoozed', 'resolved', 'dismissed')),
  payload_json TEXT NOT NULL DEFAULT '{}',
  snoozed_until INTEGER,
  resolved_at INTEGER,
  resolution_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  read_at INTEGER
);
INSERT INTO notifications_v28 (id, kind, session_id, session_title, turn_id, subject_id, error_code, blocking, state, payload_json, snoozed_until, resolved_at, resolution_json, created_at, updated_at, read_at)
  SELECT id, kind, session_id, session_title, turn_id, NULL, error_code, 0, 'open', '{}', NULL, NULL, NULL, created_at, created_at, read_at FROM notifications;
DROP TABLE notifications;
ALTER TABLE notifications_v28 RENAME TO notifications;
)";

// The columns as the fresh schema has them: this rebuild is the table's last.
std::string notifications_v31() {
  // The shared text follows the table name directly, so it has to be the whole column list in
  // parentheses. The copy names 16 columns; one added to the shared text later is filled from its
  // default here, so it must have a default or allow NULL.
  return std::string("CREATE TABLE notifications_v31") + std::string(schema::kNotificationColumnsText) + ";\n" +
         "INSERT INTO notifications_v31 (id, kind, session_id, session_title, turn_id, subject_id, error_code, blocking, "
         "state, payload_json, snoozed_until, resolved_at, resolution_json, created_at, updated_at, read_at)\n"
         "  SELECT id, kind, session_id, session_title, turn_id, subject_id, error_code, blocking, state, payload_json, "
         "snoozed_until, resolved_at, resolution_json, created_at, updated_at, read_at FROM notifications;\n"
         "DROP TABLE notifications;\n"
         "ALTER TABLE notifications_v31 RENAME TO notifications;\n";
}

// CREATE TABLE in the rebuild has no IF NOT EXISTS, so a table left under the temporary name would
// stop it; that one is dropped first. The indexes come last because the old ones went with the old
// table.
Status rebuild_notifications(DbConnection& db, std::string_view drop_leftover, std::string_view rebuild) {
  if (auto st = db.execute_batch(StepSql::of(drop_leftover)); !st) return st;
  if (auto st = db.execute_batch(StepSql::of(rebuild)); !st) return st;
  return db.execute_batch(StepSql::of(schema::kNotificationIndexesBatch));
}

}  // namespace

// Copies the time out of the JSON only where the column is still NULL, so a second run changes
// nothing already set. {"nextRunAt": 5000} gives 5000; a string, a fraction or a missing member
// leaves NULL. json_valid is there because SQLite's JSON functions raise an error on malformed
// text.
Status backfill_next_run_at(DbConnection& db) {
  return status_of(
      db.execute("UPDATE scheduled_tasks SET next_run_at = json_extract(config_json, '$.nextRunAt') "
                 "WHERE next_run_at IS NULL AND json_valid(config_json) "
                 "AND json_type(config_json, '$.nextRunAt') = 'integer'"));
}

Status migrate_v25_to_v26(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 25, 26, texts(25, false),
                        [](DbConnection& db) { return db.execute_batch(StepSql::of(schema::kSkillEvolutionBatch)); });
}

Status migrate_v26_to_v27(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 26, 27, texts(26, false), [](DbConnection& db) -> Status {
    return add_columns(db, "scheduled_tasks", {"archived"});
  });
}

Status migrate_v27_to_v28(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 27, 28, texts(27, true), [](DbConnection& db) -> Status {
    if (auto st = rebuild_notifications(db, "DROP TABLE IF EXISTS notifications_v28;", kNotificationsV28); !st)
      return st;
    if (auto st = db.execute_batch(StepSql::of(schema::kTurnStateRevisionsBatch)); !st) return st;
    if (auto st = db.execute_batch(StepSql::of(schema::kTurnChangeSetsBatch)); !st) return st;
    // Gives each existing turn a revision 1 with its present status: one that started at 100 and
    // ended at 250 is dated 250, one without an end 100. OR IGNORE passes over a turn whose row
    // would clash with one already stored.
    if (auto st = status_of(
            db.execute("INSERT OR IGNORE INTO turn_state_revisions (turn_id, revision, status, error_code, at) "
                       "SELECT id, 1, status, error_code, COALESCE(ended_at, started_at) FROM turns"));
        !st)
      return st;
    return add_columns(db, "scheduled_tasks",
                       {"revision", "output_mode", "merged_session_id", "expires_at", "pause_reason",
                        "consecutive_errors", "last_error", "last_duration_ms", "delete_after_run"});
  });
}

Status migrate_v28_to_v29(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 28, 29, texts(28, true), [](DbConnection& db) -> Status {
    if (auto st = add_columns(db, "sessions", {"vode_mode"}); !st) return st;
    // Has to follow add_columns: SQLite refuses an index on a column the table lacks.
    return create_indexes(db, {"idx_sessions_vode_mode"});
  });
}

Status migrate_v29_to_v30(DbConnection& db, const StepContext& ctx) {
  StepTexts t = texts(29, true);
  // Unlike the other steps here, a failed version write goes out without the apply text; failures
  // in the body still get it.
  t.version_write_bare = true;
  return run_step_frame(db, ctx, 29, 30, t,
                        [](DbConnection& db) { return db.execute_batch(StepSql::of(schema::kAgentImportBatch)); });
}

// Of several running runs of one task, the latest by started_at stays, and the greater id decides
// a tie: with a at 100 and b and c at 200, c keeps running while a and b are aborted. An error
// code or end time already present is kept. The survivor is never changed, so the order in which
// SQLite visits the rows does not matter.
Status migrate_v30_to_v31(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 30, 31, texts(30, true), [](DbConnection& db) -> Status {
    const std::int64_t now = base::now_ms();
    if (auto st = add_columns(db, "scheduled_tasks", {"next_run_at", "run_requested_at"}); !st) return st;
    if (auto st = add_columns(db, "task_runs", {"scheduled_for", "trigger", "snapshot_json", "task_revision"}); !st)
      return st;
    // Needs the next_run_at column added just above.
    if (auto st = backfill_next_run_at(db); !st) return st;
    // Duplicates go before the unique indexes are made, so existing data can take them.
    if (auto st = status_of(db.execute(
            "UPDATE task_runs SET status = 'aborted', error_code = COALESCE(error_code, 'SCHEDULE_RUN_INTERRUPTED'), "
            "ended_at = COALESCE(ended_at, ?1) WHERE status = 'running' AND EXISTS ("
            "SELECT 1 FROM task_runs newer WHERE newer.task_id = task_runs.task_id AND newer.status = 'running' "
            "AND (newer.started_at > task_runs.started_at OR "
            "(newer.started_at = task_runs.started_at AND newer.id > task_runs.id)))",
            now));
        !st)
      return st;
    // The same choice for tasks sharing a merged session: the one updated last keeps it. A cleared
    // row gets the newest updated_at, but with merged_session_id NULL it no longer counts against
    // the rows still to be visited.
    if (auto st = status_of(db.execute(
            "UPDATE scheduled_tasks SET merged_session_id = NULL, updated_at = ?1 "
            "WHERE merged_session_id IS NOT NULL AND EXISTS ("
            "SELECT 1 FROM scheduled_tasks other WHERE other.merged_session_id = scheduled_tasks.merged_session_id "
            "AND (other.updated_at > scheduled_tasks.updated_at OR "
            "(other.updated_at = scheduled_tasks.updated_at AND other.id > scheduled_tasks.id)))",
            now));
        !st)
      return st;
    if (auto st = create_indexes(db, {"idx_task_runs_one_running", "idx_task_runs_missed",
                                      "idx_scheduled_tasks_merged_session", "idx_scheduled_tasks_due",
                                      "idx_scheduled_tasks_requested", "idx_task_runs_status"});
        !st)
      return st;
    // The SQL string is a temporary that lives until the call returns, which covers the view taken
    // of it.
    return rebuild_notifications(db, "DROP TABLE IF EXISTS notifications_v31;", notifications_v31());
  });
}

Status migrate_v31_to_v32(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 31, 32, texts(31, true), [](DbConnection& db) {
    return add_columns(db, "sessions", {"project_group_id"});
  });
}

Status migrate_v32_to_v33(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 32, 33, texts(32, true), [](DbConnection& db) -> Status {
    if (auto st = add_columns(db, "sessions", {"execution_kind", "execution_host_key", "execution_working_dir"}); !st)
      return st;
    return create_indexes(db, {"idx_sessions_execution_host"});
  });
}

Status migrate_v33_to_v34(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 33, 34, texts(33, true),
                        [](DbConnection& db) { return db.execute_batch(StepSql::of(schema::kSessionGoalBatch)); });
}

// Fails before touching plan_approvals if the schema has no definition for target_mode.
Status migrate_v34_to_v35(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 34, 35, texts(34, true), [](DbConnection& db) {
    return add_columns(db, "plan_approvals", {"target_mode"});
  });
}

}  // namespace host::db::migrations
