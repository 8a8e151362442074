#pragma once
// The host's one database, kiv.sqlite: open (fresh schema, migration ladder, refusal), start-up
// housekeeping, and the few low-level readers every repository shares.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::db {

// The schema version this program creates and migrates to.
inline constexpr std::int64_t kSchemaVersion = 35;

// What open and its housekeeping need from the modules that own those tables, all of them above
// this layer: whoever opens the host's database hands them in (startup_services::owner_services).
// A member the housekeeping needs and nobody handed in fails the open.
struct HousekeepingHooks {
  // Ends every running scheduled-task run "aborted" at the given time.
  std::function<Status(DbConnection&, std::int64_t now)> abort_running_task_runs;
  // Keeps each scheduled task's newest runs.
  std::function<Status(DbConnection&)> trim_task_runs;
  // Ends pending plan approvals and queued or running plan executions "interrupted".
  std::function<Status(DbConnection&, std::int64_t now)> interrupt_plan_approvals;
  // Clears the merged session of scheduled tasks whose session is gone or trashed.
  std::function<Status(DbConnection&)> clear_stale_merged_sessions;
  // Moves the scheduled tasks of project `from` to project `to`.
  std::function<Status(DbConnection&, std::int64_t from, std::int64_t to)> move_tasks_to_project;
  // Ends every running turn "aborted" at the given time.
  std::function<Status(DbConnection&, std::int64_t now)> abort_running_turns;
  // Appends (turn_id, next revision, status, error_code, now) to turn_state_revisions.
  std::function<Status(DbConnection&, const std::string& turn_id, const std::string& status,
                       const std::optional<std::string>& error_code)>
      append_turn_state;
  // Sets finalized_at of the turn's change set when it has one that is not finalised.
  std::function<Status(DbConnection&, const std::string& turn_id)> finalize_change_set;
  // Records one task-outcome attention item per turn (ON CONFLICT DO NOTHING), pruning the store.
  std::function<Status(DbConnection&, const std::string& turn_id, const std::string& kind,
                       const std::optional<std::string>& error_code, bool blocking, const nlohmann::json& payload)>
      record_turn_outcome;
  // Resolves open or snoozed permission and question prompts left by the previous process.
  std::function<Status(DbConnection&)> resolve_pending_prompts_on_restart;
  // Resolves the open or snoozed item of (kind, subject) with a state and resolution document.
  std::function<Status(DbConnection&, const std::string& kind, const std::string& subject_id,
                       const std::string& state, const nlohmann::json& resolution)>
      resolve_by_subject;
  // Appends one audit_log row.
  std::function<Status(DbConnection&, const std::string& kind, const std::optional<std::string>& session_id,
                       const nlohmann::json& payload)>
      append_audit_entry;
  // Keeps the newest of the non-blocking and of the settled notifications.
  std::function<Status(DbConnection&)> prune_notifications;
  // Removes the audit_log rows written before the given time.
  std::function<Status(DbConnection&, std::int64_t before_ms)> trim_audit_log;
  // Marks collaboration messages that the restart interrupted.
  std::function<Status(DbConnection&)> interrupt_collaboration_messages;
  // Ids of the platform's command shells, for the settings check of old databases.
  std::function<std::vector<std::string>()> command_shell_ids;
};

struct OpenOptions {
  fs::Filesystem* fs = nullptr;  // null: the real filesystem
  HousekeepingHooks services;
};

}  // namespace host::db

namespace host::db::repositories {

// Opens (creating when missing) the database file at `path`, brings it to the current schema,
// runs the start-up housekeeping and gives the connection. Any failure stops the host's start.
Result<DbConnection> open_database(const std::string& path);
Result<DbConnection> open_database(const std::string& path, const OpenOptions& options);

// Rows of "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'".
Result<std::int64_t> count_tables(DbConnection& db);
// "PRAGMA user_version", read once (not cached).
Result<std::int64_t> read_user_version(DbConnection& db);
// How many of the two skill-evolution tables exist.
Result<std::int64_t> count_skill_evolution_tables(DbConnection& db);

}  // namespace host::db::repositories
