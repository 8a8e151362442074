/*
 * Produces database files at older schema versions by letting the host create a current one and
 * then walking it downwards. undo_steps supplies the SQL for each version, and make_database_at
 * applies it in falling order, running the caller's own SQL at the versions it names. The version
 * stamp is written last, since the schema changes do not touch it. A new schema version needs
 * another map entry and a higher starting number in the loop.
 */
#pragma once
// Old databases for migration tests: a fresh file at 35, taken back version by version with SQL
// that removes what each step adds (and restores the older table forms a step rebuilds).
#include <map>
#include <string>

#include "db_test_util.hpp"

namespace host::db::test {

// What the step from version N to N+1 adds, taken away again: key N.
inline const std::map<int, std::string>& undo_steps() {
  // The entry for key N expects the schema of version N+1, so entries work only in falling order:
  // keys 19, 17 and 15 drop columns of turn_queue, and key 14 then drops the whole table. Within
  // an entry, an index goes before the column it covers, because SQLite refuses to drop an indexed
  // column. Key 12 works the other way and creates tables. Each key from 7 to 34 must be present,
  // as the lookup with at() throws on a gap.
  static const std::map<int, std::string> undo = {
      {34, "ALTER TABLE plan_approvals DROP COLUMN target_mode;"},
      {33, "DROP TABLE session_goal;"},
      {32, "DROP INDEX idx_sessions_execution_host; ALTER TABLE sessions DROP COLUMN execution_kind;"
           "ALTER TABLE sessions DROP COLUMN execution_host_key; ALTER TABLE sessions DROP COLUMN execution_working_dir;"},
      {31, "ALTER TABLE sessions DROP COLUMN project_group_id;"},
      {30, "DROP INDEX idx_task_runs_one_running; DROP INDEX idx_task_runs_missed;"
           "DROP INDEX idx_scheduled_tasks_merged_session; DROP INDEX idx_scheduled_tasks_due;"
           "DROP INDEX idx_scheduled_tasks_requested; DROP INDEX idx_task_runs_status;"
           "ALTER TABLE scheduled_tasks DROP COLUMN next_run_at; ALTER TABLE scheduled_tasks DROP COLUMN run_requested_at;"
           "ALTER TABLE task_runs DROP COLUMN scheduled_for; ALTER TABLE task_runs DROP COLUMN trigger;"
           "ALTER TABLE task_runs DROP COLUMN snapshot_json; ALTER TABLE task_runs DROP COLUMN task_revision;"},
      {29, "DROP TABLE import_object_origins; DROP TABLE import_job_items; DROP TABLE import_jobs;"},
      {28, "DROP INDEX idx_sessions_vode_mode; ALTER TABLE sessions DROP COLUMN vode_mode;"},
      {27, "DROP TABLE turn_change_set_files; DROP TABLE turn_change_sets; DROP TABLE turn_state_revisions;"
           "ALTER TABLE scheduled_tasks DROP COLUMN revision; ALTER TABLE scheduled_tasks DROP COLUMN output_mode;"
           "ALTER TABLE scheduled_tasks DROP COLUMN merged_session_id; ALTER TABLE scheduled_tasks DROP COLUMN expires_at;"
           "ALTER TABLE scheduled_tasks DROP COLUMN pause_reason;"
           "ALTER TABLE scheduled_tasks DROP COLUMN consecutive_errors;"
           "ALTER TABLE scheduled_tasks DROP COLUMN last_error; ALTER TABLE scheduled_tasks DROP COLUMN last_duration_ms;"
           "ALTER TABLE scheduled_tasks DROP COLUMN delete_after_run;"},
      {26, "ALTER TABLE scheduled_tasks DROP COLUMN archived;"},
      {25, "DROP TABLE skill_evolution_suggestions; DROP TABLE skill_evolution_attempts;"},
      {24, "DROP TABLE rc_ingress_environments; DROP TABLE rc_ingress_bindings; DROP TABLE rc_ingress_inbox;"
           "DROP TABLE rc_ingress_deliveries; DROP TABLE rc_ingress_environment_inbox; DROP TABLE rc_ingress_timeline;"
           "DROP TABLE rc_ingress_management; DROP TABLE chat_session_input_receipts;"},
      {23, "DROP TABLE side_chats;"},
      {22, "ALTER TABLE sessions DROP COLUMN title_source;"},
      {21, "DROP INDEX idx_sessions_updated_id; CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);"},
      {20, "DROP TABLE session_todo; ALTER TABLE sessions DROP COLUMN todo_revision;"
           "ALTER TABLE sessions DROP COLUMN todo_updated_at;"},
      {19, "ALTER TABLE turn_queue DROP COLUMN user_message_id; ALTER TABLE turn_queue DROP COLUMN voice_origin_json;"},
      {18, ""},
      {17, "ALTER TABLE turn_queue DROP COLUMN priority;"},
      {16, "DROP INDEX idx_providers_owner; ALTER TABLE providers DROP COLUMN owner_plugin_id;"},
      {15, "DROP TABLE session_collaboration_messages; DROP TABLE session_collaboration_links;"
           "ALTER TABLE turn_queue DROP COLUMN session_message_id;"},
      {14, "DROP TABLE turn_queue;"},
      {13, "DROP TABLE session_import_origins; DROP INDEX idx_sessions_deleted; ALTER TABLE sessions DROP COLUMN deleted_at;"},
      {12, "CREATE TABLE a2a_tasks (id TEXT PRIMARY KEY); CREATE TABLE a2a_messages (id TEXT PRIMARY KEY);"
           "CREATE TABLE a2a_artifacts (id TEXT PRIMARY KEY); CREATE TABLE a2a_push_configs (id TEXT PRIMARY KEY);"},
      {11, ""},
      {10, "ALTER TABLE plan_approvals DROP COLUMN kind;"},
      {9, "DROP INDEX idx_turns_one_running_session;"},
      // Version 8 kept plan approvals in their first form.
      {8, "DROP TABLE plan_approvals;"
          "CREATE TABLE plan_approvals (request_id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) "
          "ON DELETE CASCADE, turn_id TEXT NOT NULL, tool_call_id TEXT NOT NULL UNIQUE, plan_json TEXT NOT NULL, "
          "status TEXT NOT NULL, action TEXT, target_permission_mode TEXT, feedback TEXT, created_at INTEGER NOT NULL, "
          "expires_at INTEGER, resolved_at INTEGER, error_code TEXT);"
          "CREATE INDEX idx_plan_approvals_session ON plan_approvals(session_id, created_at DESC);"},
      {7, "DROP TABLE plan_approvals;"},
  };
  // The map is built on the first call and lives until the program ends, so the returned reference
  // stays valid.
  return undo;
}

// A database file at `version` (7..35), made from a fresh one; `at_versions` holds SQL to run once
// the file has been taken back to that version (rows, or the older form of a table).
inline void make_database_at(const std::string& path, int version,
                             const std::map<int, std::string>& at_versions = {}) {
  { open_ok(path); }
  // The connection from open_ok is discarded at once, so the file is closed before it is opened
  // again. This has to be raw, because the host's own open logic must not act on a half taken-back
  // file.
  auto db = raw(path);
  // For version 33, the pass for 35 undoes nothing, the pass for 34 applies key 34, and the pass
  // for 33 applies key 33. For version 35 there is a single pass with no undo at all. A version
  // below 7 ends in an exception from at().
  for (int v = 35; v >= version; --v) {
    if (v < 35) exec(db, undo_steps().at(v));
    // Runs after the undo for v, so the SQL sees the schema of version v. Later undo entries then
    // work on whatever it leaves: renaming plan_approvals at 34 is fine when 34 is the target, but
    // key 10 would no longer find that table.
    if (auto it = at_versions.find(v); it != at_versions.end()) exec(db, it->second);
  }
  exec(db, "PRAGMA user_version = " + std::to_string(version) + ";");
}

}  // namespace host::db::test
