/*
 * Changes session rows with one SQL statement per call, binding the values as numbered parameters.
 * Conditions a change depends on sit in the statement's own WHERE clause, so the test and the
 * write can't be separated by another writer. A condition that doesn't hold is therefore not an
 * error: the statement changes 0 rows, and the functions that return a count pass that 0 on. Those
 * that return a Status report only whether the statement ran. No state is kept here, so any order
 * between calls comes from what the rows hold at that moment.
 */
#include "stores/db/sessions_table.hpp"

namespace host::db::sessions_table {
namespace {

// Reads the single column that the two RETURNING statements below hand back.
std::int64_t int_at_0(const Row& r) { return r.int64(0); }

}  // namespace

// ---- new rows

Status insert_new(DbConnection& db, const NewSession& s) {
  // ?12 is used twice, so a new row starts with updated_at equal to created_at; that is why 16
  // columns take 15 values. Adding a column means renumbering or appending here and in the
  // argument list together.
  return status_of(db.execute(
      "INSERT INTO sessions (id, title, project_id, project_group_id, provider_id, model_id, mode, thinking_level, "
      "permission_mode, vode_mode, title_source, created_at, updated_at, execution_kind, execution_host_key, "
      "execution_working_dir) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13, ?14, ?15)",
      s.id, s.title, s.project_id, s.project_group_id, s.provider_id, s.model_id, s.mode, s.thinking_level,
      s.permission_mode, s.vode_mode, s.title_source, s.created_at, s.execution_kind, s.execution_host_key,
      s.execution_working_dir));
}

Status insert_imported(DbConnection& db, const ImportedSession& s) {
  // permission_mode and title_source are not named, so the schema decides what they hold.
  return status_of(db.execute(
      "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, source, vode_mode, "
      "last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      s.id, s.title, s.project_id, s.provider_id, s.model_id, s.mode, s.thinking_level, s.source, s.vode_mode,
      s.last_seq, s.created_at, s.updated_at));
}

Status insert_plugin_import(DbConnection& db, const std::string& id, const std::string& title,
                            std::optional<std::int64_t> project_id, const std::string& source, std::int64_t last_seq,
                            std::int64_t created_at, std::int64_t updated_at) {
  return status_of(db.execute(
      "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, "
      "source, last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, NULL, NULL, 'agent', 'off', 'inherit', ?4, ?5, "
      "?6, ?7)",
      id, title, project_id, source, last_seq, created_at, updated_at));
}

Status insert_recovered(DbConnection& db, const std::string& id, const std::string& title, std::int64_t last_seq,
                        std::int64_t created_at, std::int64_t updated_at) {
  return status_of(db.execute(
      "INSERT INTO sessions ( id, title, last_seq, thinking_level, permission_mode, created_at, updated_at ) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, title, last_seq, "off", "inherit", created_at, updated_at));
}

Status insert_placeholder(DbConnection& db, const std::string& id, std::int64_t now) {
  return status_of(db.execute(
      "INSERT INTO sessions (id, title, last_seq, created_at, updated_at) VALUES (?1, 'Recovered session', 0, ?2, ?2)",
      id, now));
}

Result<std::int64_t> insert_branch(DbConnection& db, const std::string& id, const std::string& title,
                                   std::int64_t last_seq, std::int64_t created_at, const std::string& source_id) {
  // INSERT ... SELECT makes the copy inside the database, and a missing source yields no row to
  // insert instead of an error. deleted_at is not tested, so a trashed source can be branched, and
  // the branch does not take over its deleted_at. title_source is not copied either and falls to
  // the schema.
  return db.execute(
      "INSERT INTO sessions (id, title, project_id, project_group_id, provider_id, model_id, mode, thinking_level, "
      "permission_mode, vode_mode, execution_kind, execution_host_key, execution_working_dir, source, pinned, "
      "last_seq, created_at, updated_at) "
      "SELECT ?1, ?2, project_id, project_group_id, provider_id, model_id, mode, thinking_level, permission_mode, "
      "vode_mode, execution_kind, execution_host_key, execution_working_dir, NULL, 0, ?3, ?4, ?4 "
      "FROM sessions WHERE id = ?5",
      id, title, last_seq, created_at, source_id);
}

// ---- the message sequence

Result<std::optional<std::int64_t>> bump_last_seq(DbConnection& db, std::string_view id, std::int64_t now) {
  // Step and read are one statement, so two callers can't get the same number: with last_seq at 4,
  // the first gets 5 and the next 6.
  return db.query_optional(
      "UPDATE sessions SET last_seq = last_seq + 1, updated_at = ?2 WHERE id = ?1 RETURNING last_seq", int_at_0, id,
      now);
}

Result<std::int64_t> set_last_seq(DbConnection& db, std::string_view id, std::int64_t last_seq, std::int64_t now) {
  return db.execute("UPDATE sessions SET last_seq = ?1, updated_at = ?2 WHERE id = ?3", last_seq, now, id);
}

// ---- titles

Result<std::int64_t> set_manual_title(DbConnection& db, std::string_view id, std::string_view title) {
  // Marking the title "manual" also shuts out the two guarded updates below, which require the
  // source to be 'default'.
  return db.execute("UPDATE sessions SET title = ?1, title_source = ?2 WHERE id = ?3", title, "manual", id);
}

Result<std::int64_t> set_live_title(DbConnection& db, std::string_view id, std::string_view title) {
  return db.execute("UPDATE sessions SET title = ?1 WHERE id = ?2 AND deleted_at IS NULL", title, id);
}

Result<std::int64_t> set_generated_title(DbConnection& db, std::string_view id, std::string_view expected,
                                         std::string_view title) {
  // Works as a compare-and-set: a rename made while the title was being generated leaves 0 rows
  // matching. Success changes title_source to "generated", so a second run for the same session
  // changes nothing.
  return db.execute(
      "UPDATE sessions SET title = ?1, title_source = ?2 WHERE id = ?3 AND title = ?4 AND title_source = ?5 "
      "AND deleted_at IS NULL",
      title, "generated", id, expected, "default");
}

Result<std::int64_t> refresh_default_title(DbConnection& db, std::string_view id, std::string_view old_title,
                                           std::string_view title) {
  // title_source stays 'default', so the title can be refreshed again or replaced by a generated
  // one, but the next caller must pass this new title as the one it expects.
  return db.execute(
      "UPDATE sessions SET title = ?1 WHERE id = ?2 AND title = ?3 AND title_source = 'default' "
      "AND deleted_at IS NULL",
      title, id, old_title);
}

// ---- the project

Result<std::int64_t> set_project(DbConnection& db, std::string_view id, std::int64_t project_id, std::int64_t now) {
  return db.execute("UPDATE sessions SET project_id = ?1, updated_at = ?2 WHERE id = ?3", project_id, now, id);
}

Status repoint_project(DbConnection& db, std::int64_t from, std::int64_t to) {
  // updated_at is left alone, so merging projects doesn't make their sessions look recently used.
  return status_of(db.execute("UPDATE sessions SET project_id = ?1 WHERE project_id = ?2", to, from));
}

// ---- mode and settings

Result<std::int64_t> configure(DbConnection& db, std::string_view id, const Configuration& c, std::int64_t now) {
  // COALESCE keeps the stored value for a none, so this call can't reset a setting to NULL. The
  // vode_mode test guards the whole row: with last_seq at 3 and a vode_mode given, mode and the
  // other settings stay unchanged too, and the count is 0.
  return db.execute(
      "UPDATE sessions SET mode = ?2, provider_id = COALESCE(?3, provider_id), model_id = COALESCE(?4, model_id), "
      "thinking_level = COALESCE(?5, thinking_level), permission_mode = COALESCE(?6, permission_mode), "
      "vode_mode = COALESCE(?7, vode_mode), updated_at = ?8 "
      "WHERE id = ?1 AND deleted_at IS NULL AND (?7 IS NULL OR last_seq = 0)",
      id, c.mode, c.provider_id, c.model_id, c.thinking_level, c.permission_mode, c.vode_mode, now);
}

Result<std::int64_t> enter_plan_mode(DbConnection& db, const std::string& id, const std::string& turn_id,
                                     const std::string& kind, std::int64_t now) {
  // The row must still be in 'agent' mode, so a repeated call counts 0, as does switching straight
  // from one kind to another.
  return db.execute(
      "UPDATE sessions SET mode = ?4, updated_at = ?1 WHERE id = ?2 AND mode = 'agent' "
      "AND EXISTS (SELECT 1 FROM turns WHERE id = ?3 AND session_id = ?2 AND status = 'running') "
      "AND NOT EXISTS (SELECT 1 FROM plan_approvals WHERE session_id = ?2 AND execution_state IN ('queued', 'running'))",
      now, id, turn_id, kind);
}

Result<std::int64_t> leave_plan_mode(DbConnection& db, const std::string& id, const std::string& kind,
                                     const std::string& permission_mode, std::int64_t now) {
  // Matching on the current mode keeps a late or repeated call from overwriting permission_mode
  // after the session has already left `kind`.
  return db.execute(
      "UPDATE sessions SET mode = 'agent', permission_mode = ?1, updated_at = ?2 WHERE id = ?3 AND mode = ?4",
      permission_mode, now, id, kind);
}

Result<std::int64_t> end_goal_mode(DbConnection& db, const std::string& id, std::int64_t now) {
  // Only the mode is tested here; whether the plan execution has finished is for the caller to
  // know.
  return db.execute("UPDATE sessions SET mode = 'agent', updated_at = ?1 WHERE id = ?2 AND mode = 'goal'", now, id);
}

Status end_interrupted_goal_modes(DbConnection& db, std::int64_t now) {
  // Finds the sessions by approvals still marked queued or running, so it has to run before those
  // rows are given another state; afterwards the subquery would no longer find them.
  return status_of(db.execute(
      "UPDATE sessions SET mode = 'agent', updated_at = ?1 WHERE mode = 'goal' AND id IN "
      "(SELECT session_id FROM plan_approvals WHERE execution_state IN ('queued', "
      "'running'))",
      now));
}

// ---- the to-do list

Result<std::int64_t> bump_todo_revision(DbConnection& db, const std::string& id, std::int64_t now) {
  return db.query_row(
      "UPDATE sessions SET todo_revision = todo_revision + 1, todo_updated_at = ?2 WHERE id = ?1 "
      "RETURNING todo_revision",
      int_at_0, id, now);
}

// ---- removal

Result<std::int64_t> trash_plugin_import(DbConnection& db, std::string_view id, std::string_view plugin_id,
                                         std::int64_t now) {
  // The row stays and only gets a deletion time; trashing it again matches once more and replaces
  // that time with the later `now`.
  return db.execute(
      "UPDATE sessions SET deleted_at = ?1 WHERE id = ?2 AND EXISTS(SELECT 1 FROM session_import_origins "
      "WHERE session_id = ?2 AND plugin_id = ?3)",
      now, id, plugin_id);
}

Result<std::int64_t> delete_plugin_import(DbConnection& db, std::string_view id, std::string_view plugin_id) {
  // The origin row is the proof of ownership, so it must still exist when this runs. The session
  // need not have been trashed first.
  return db.execute(
      "DELETE FROM sessions WHERE id = ?1 AND EXISTS(SELECT 1 FROM session_import_origins "
      "WHERE session_id = ?1 AND plugin_id = ?2)",
      id, plugin_id);
}

Result<std::int64_t> delete_row(DbConnection& db, std::string_view id) {
  return db.execute("DELETE FROM sessions WHERE id = ?1", id);
}

Status delete_of_group(DbConnection& db, const std::string& group_id) {
  // Sessions with a NULL project_group_id never match, and a group without sessions is still a
  // success.
  return status_of(db.execute("DELETE FROM sessions WHERE project_group_id = ?1", group_id));
}

Status delete_of_folder(DbConnection& db, const std::string& path) {
  // The path is looked up in projects, so those rows must still be there when this runs. IN covers
  // several project rows with the same path; the project rows themselves are not removed here.
  return status_of(db.execute(
      "DELETE FROM sessions WHERE project_id IN\n"
      "                 (SELECT id FROM projects WHERE path = ?1)",
      path));
}

}  // namespace host::db::sessions_table
