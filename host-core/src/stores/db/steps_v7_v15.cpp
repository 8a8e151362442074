// Steps from schema 7 to 15: the retired "chat" mode and settings member, and the catch-up
// steps that bring 8..14 straight to 15 through six fixed sub-steps.
#include <algorithm>

#include "core/base/clock.hpp"
#include "stores/db/schema.hpp"
#include "stores/db/steps.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

namespace host::db::migrations {
namespace {

// Brings old databases to version 15 through two entry points. migrate_v7_to_v8 turns mode "chat"
// into "plan" in sessions, app settings and scheduled tasks; migrate_catch_up_to_v15 starts
// anywhere from 8 to 14 and runs the remaining sub-steps in a single transaction, so they are
// committed together or not at all. Sub-steps write user_version as they go, and the frame writes
// 15 at the end. Settings, task configs and session modes go through the same helpers on both
// paths, and a value these cannot accept stops the migration with an error instead of being
// replaced.
constexpr std::int64_t kPlanApprovalTtlMs = 1800000;

const char* const kKnownShellIds[] = {"cmd", "bash", "git-bash", "windows-pwsh", "windows-powershell"};

// Keeps the form of version 15: session_message_id, priority, user_message_id and
// voice_origin_json are added by later steps. The unique index refuses a repeated key for the same
// session and principal, while rows without a key may repeat.
constexpr std::string_view kTurnQueueV15 = R"(
CREATE TABLE IF NOT EXISTS turn_queue (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  principal TEXT NOT NULL,
  idempotency_key TEXT,
  input_hash TEXT NOT NULL,
  content TEXT NOT NULL,
  attachments_json TEXT,
  permission_mode TEXT NOT NULL,
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_turn_queue_session ON turn_queue(session_id, position);
CREATE UNIQUE INDEX IF NOT EXISTS idx_turn_queue_idempotency ON turn_queue(session_id, principal, idempotency_key) WHERE idempotency_key IS NOT NULL;
)";

// Without services or their callback the list is empty, and migrate_app_settings then refuses any
// stored defaultCommandShell; settings without that member still pass.
std::vector<std::string> shell_ids(const StepContext& ctx) {
  if (ctx.services && ctx.services->command_shell_ids) return ctx.services->command_shell_ids();
  return {};
}

// SQLite keeps user_version in the database file, under the same transaction, so a rollback takes
// back the numbers written by the sub-steps too.
Status set_version(DbConnection& db, std::int64_t v) { return db.pragma_update("user_version", v); }

// Drops the row count and keeps only the error: an UPDATE that touches 0 rows is a success.
Status expect_changes(Result<std::int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Sessions are only checked here, not rewritten, so a session still in mode 'chat' stops the
// migration. Settings and tasks already converted come out equal and are not written again.
Status rewrite_retired_values(DbConnection& db, const StepContext& ctx) {
  auto shells = shell_ids(ctx);
  if (auto st = migrate_app_settings(db, shells); !st) return st;
  if (auto st = migrate_scheduled_task_modes(db); !st) return st;
  return check_session_modes(db);
}

Status abort_running_turns(DbConnection& db, const StepContext& ctx) {
  if (auto st = rewrite_retired_values(db, ctx); !st) return st;
  // The running turns end before the unique index, so a session with two of them can take it.
  auto r = db.execute(
      "UPDATE turns SET status = 'aborted', error_code = COALESCE(error_code, 'TURN_ABORTED'), "
      "ended_at = COALESCE(ended_at, ?1) WHERE status = 'running'",
      base::now_ms());
  if (auto st = expect_changes(r); !st) return st;
  if (auto st = db.execute_batch(
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_turns_one_running_session ON turns(session_id) "
          "WHERE status = 'running';");
      !st)
    return st;
  // Counted from creation, not from now: a pending approval created at 1000 expires at 1801000, 30
  // minutes later, so an old one is past its time at once. Rows that have an expiry keep it.
  r = db.execute(
      "UPDATE plan_approvals SET expires_at = created_at + ?1 WHERE status = 'pending' AND expires_at IS NULL",
      kPlanApprovalTtlMs);
  if (auto st = expect_changes(r); !st) return st;
  return set_version(db, 10);
}

Status add_plan_approval_kind(DbConnection& db) {
  auto has = column_exists(db, "plan_approvals", "kind");
  if (!has) return std::unexpected(has.error());
  // ADD COLUMN fails on a column that exists, so a table that already has kind skips it. Otherwise
  // the default marks the existing rows as 'plan'.
  if (!*has) {
    if (auto st = db.execute_batch(
            "ALTER TABLE plan_approvals ADD COLUMN kind TEXT NOT NULL DEFAULT 'plan' CHECK (kind IN ('plan', 'goal'));");
        !st)
      return st;
  }
  // Needed again for a database that starts at 10, where the check in abort_running_turns did not
  // run.
  if (auto st = check_session_modes(db); !st) return st;
  return set_version(db, 11);
}

// The rows are not copied anywhere, so afterwards they exist only in the backup. IF EXISTS lets a
// database without these tables pass.
Status drop_a2a_tables(DbConnection& db) {
  if (auto st = db.execute_batch(
          "DROP TABLE IF EXISTS a2a_push_configs;"
          "DROP TABLE IF EXISTS a2a_artifacts;"
          "DROP TABLE IF EXISTS a2a_messages;"
          "DROP TABLE IF EXISTS a2a_tasks;");
      !st)
    return st;
  return set_version(db, 13);
}

Status add_session_deleted_at(DbConnection& db) {
  auto has = column_exists(db, "sessions", "deleted_at");
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    if (auto st = db.execute_batch("ALTER TABLE sessions ADD COLUMN deleted_at INTEGER;"); !st) return st;
  }
  if (auto st = db.execute_batch(StepSql::of(schema::kSessionImportOriginsBatch)); !st) return st;
  return set_version(db, 14);
}

Status create_turn_queue(DbConnection& db) {
  if (auto st = db.execute_batch(kTurnQueueV15); !st) return st;
  return set_version(db, 15);
}

// Version 8 kept plan approvals in an older form; pending ones cannot survive the restart.
Status rebuild_plan_approvals_v8(DbConnection& db) {
  auto exists = table_exists(db, "plan_approvals");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return db.execute_batch(StepSql::of(schema::kPlanApprovalsBatch));
  // A renamed table keeps its indexes under their old names, and index names are unique in the
  // database. Left in place, they would collide with those of the new table, so they go before the
  // rename.
  for (const char* index : {"idx_plan_approvals_session", "idx_plan_approvals_pending",
                            "idx_plan_approvals_one_pending_session", "idx_plan_approvals_execution_queue",
                            "idx_plan_approvals_execution_id"}) {
    if (auto st = db.execute_batch(StepSql::of(std::string("DROP INDEX IF EXISTS ") + index + ";")); !st) return st;
  }
  if (auto st = db.execute_batch("ALTER TABLE plan_approvals RENAME TO plan_approvals_v8;"); !st) return st;
  if (auto st = db.execute_batch(StepSql::of(schema::kPlanApprovalsBatch)); !st) return st;
  // With now at 9000, a pending row becomes 'interrupted' with updated_at and resolved_at 9000,
  // the interruption error code and version 2. A row resolved at 4000 keeps its status, error code
  // and resolved_at, gets updated_at 4000 and version 1. Title and question have no source in the
  // old table and start empty.
  auto r = db.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, title, question, "
      "status, action, target_permission_mode, feedback, created_at, expires_at, updated_at, resolved_at, "
      "error_code, version) "
      "SELECT request_id, session_id, turn_id, tool_call_id, plan_json, '', '', "
      "CASE WHEN status = 'pending' THEN 'interrupted' ELSE status END, "
      "action, target_permission_mode, feedback, created_at, expires_at, "
      "CASE WHEN status = 'pending' THEN ?1 ELSE COALESCE(resolved_at, created_at) END, "
      "CASE WHEN status = 'pending' THEN ?1 ELSE resolved_at END, "
      "CASE WHEN status = 'pending' THEN 'PLAN_APPROVAL_INTERRUPTED' ELSE error_code END, "
      "CASE WHEN status = 'pending' THEN 2 ELSE 1 END "
      "FROM plan_approvals_v8",
      base::now_ms());
  if (auto st = expect_changes(r); !st) return st;
  return db.execute_batch("DROP TABLE plan_approvals_v8;");
}

}  // namespace

// A missing member is fine and stays missing, "chat" becomes "plan" in place, and the three
// current modes pass unchanged. The label only serves to say in the error where the value was
// found.
Status migrate_mode_field(nlohmann::json& doc, const std::string& member, const std::string& label) {
  auto it = doc.find(member);
  if (it == doc.end()) return {};
  if (!it->is_string()) return fail(label + "." + member + " must be the string 'agent', 'plan' or 'goal'");
  // Refers to the string inside the document, so it must not be read after the assignment below;
  // that branch returns at once.
  const auto& value = it->get_ref<const std::string&>();
  if (value == "chat") {
    *it = "plan";
    return {};
  }
  if (value == "agent" || value == "plan" || value == "goal") return {};
  return fail(label + "." + member + " has invalid mode '" + value + "'; expected 'agent', 'plan' or 'goal'");
}

Status migrate_app_settings(DbConnection& db, const std::vector<std::string>& shell_ids) {
  auto row = db.query_optional("SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'",
                               [](const Row& r) { return r.text(0); });
  if (!row) return std::unexpected(row.error());
  // No stored settings, nothing to convert.
  if (!*row) return {};

  auto parsed = records::parse_json(**row);
  if (!parsed) return std::unexpected(Error(parsed.error()).context("app settings JSON is malformed during migration"));
  nlohmann::json doc = std::move(*parsed);
  if (!doc.is_object()) return fail("app settings JSON must be an object during migration");

  // Kept for the comparison at the end: a document that did not change is not written, and its
  // updated_at stays.
  const nlohmann::json before = doc;
  doc.erase("planApprovalPermissionMode");
  if (auto st = migrate_mode_field(doc, "defaultMode", "app settings"); !st) return st;

  if (auto it = doc.find("defaultCommandShell"); it != doc.end()) {
    if (!it->is_string()) return fail("app settings defaultCommandShell must be a string");
    const auto& id = it->get_ref<const std::string&>();
    bool known = std::find(std::begin(kKnownShellIds), std::end(kKnownShellIds), id) != std::end(kKnownShellIds);
    if (!known) return fail("app settings defaultCommandShell has unknown shell ID '" + id + "'");
    // A known shell can still be absent from this machine's list: with "git-bash" stored and only
    // "bash" on offer, the migration fails here. The unknown-ID error above covers names outside
    // the fixed list.
    if (std::find(shell_ids.begin(), shell_ids.end(), id) == shell_ids.end()) {
      return fail("app settings defaultCommandShell '" + id + "' is unavailable on this platform");
    }
  }

  if (doc == before) return {};
  return expect_changes(
      db.execute("UPDATE kv SET value_json = ?1, updated_at = ?2 WHERE ns = 'app' AND key = 'app'", records::to_json_text(doc),
                 base::now_ms()));
}

// Reads all rows before the first UPDATE, so no query is open on the table while it changes.
// {"mode":"chat"} is stored as {"mode":"plan"}; a config without mode is not written. One
// malformed config ends the loop with an error, and tasks rewritten before it depend on the
// caller's transaction to be undone.
Status migrate_scheduled_task_modes(DbConnection& db) {
  auto rows = db.query_all("SELECT id, config_json FROM scheduled_tasks",
                           [](const Row& r) { return std::pair(r.text(0), r.text(1)); });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, text] : *rows) {
    auto parsed = records::parse_json(text);
    if (!parsed) {
      return std::unexpected(Error(parsed.error()).context("scheduled task '" + id + "' config_json is malformed"));
    }
    nlohmann::json doc = std::move(*parsed);
    if (!doc.is_object()) return fail("scheduled task '" + id + "' config_json must be an object");
    const nlohmann::json before = doc;
    if (auto st = migrate_mode_field(doc, "mode", "scheduled task '" + id + "' config_json"); !st) return st;
    if (doc == before) continue;
    auto r = db.execute("UPDATE scheduled_tasks SET config_json = ?1, updated_at = ?2 WHERE id = ?3", records::to_json_text(doc),
                        base::now_ms(), id);
    if (auto st = expect_changes(r); !st) return st;
  }
  return {};
}

// Looks for one offender only, enough to fail and name it. 'chat' counts as invalid, so any
// rewrite of sessions has to come before this call.
Status check_session_modes(DbConnection& db) {
  auto bad = db.query_optional(
      "SELECT id, mode FROM sessions WHERE mode NOT IN ('agent', 'plan', 'goal') LIMIT 1",
      [](const Row& r) { return std::pair(r.text(0), r.text(1)); });
  if (!bad) return std::unexpected(bad.error());
  if (!*bad) return {};
  return fail("session '" + (*bad)->first + "' has invalid mode '" + (*bad)->second +
              "'; expected 'agent', 'plan' or 'goal'");
}

Status migrate_v7_to_v8(DbConnection& db, const StepContext& ctx) {
  // The ladder made the backup and words every failure of this step itself.
  return run_in_transaction(db, 8, "", StepTexts{}, [&](DbConnection& db) -> Status {
    auto shells = shell_ids(ctx);
    // Must precede check_session_modes, which would reject the 'chat' rows.
    if (auto st = expect_changes(db.execute("UPDATE sessions SET mode = 'plan' WHERE mode = 'chat'")); !st) return st;
    if (auto st = check_session_modes(db); !st) return st;
    if (auto st = migrate_app_settings(db, shells); !st) return st;
    if (auto st = migrate_scheduled_task_modes(db); !st) return st;
    return db.execute_batch(StepSql::of(schema::kPlanApprovalsBatch));
  });
}

Status migrate_catch_up_to_v15(DbConnection& db, std::int64_t from, const StepContext& ctx) {
  StepTexts texts;
  texts.commit = "commit schema v" + std::to_string(from) + " to v15 migration; backup {} remains";
  return run_step_frame(db, ctx, from, 15, texts, [&](DbConnection& db) -> Status {
    if (from == 8) {
      if (auto st = rebuild_plan_approvals_v8(db); !st) return st;
    }
    // From 8 the loop starts at 9, after the rebuild above; from 12 it runs 12, 13 and 14.
    // Sub-step k takes the schema from k to k + 1, and 11 changes nothing but the number. A new
    // case needs the upper bound raised with it.
    for (std::int64_t k = std::max<std::int64_t>(from, 9); k <= 14; ++k) {
      Status st;
      switch (k) {
        case 9: st = abort_running_turns(db, ctx); break;
        case 10: st = add_plan_approval_kind(db); break;
        case 11: st = set_version(db, 12); break;
        case 12: st = drop_a2a_tables(db); break;
        case 13: st = add_session_deleted_at(db); break;
        case 14: st = create_turn_queue(db); break;
      }
      if (!st) return st;
    }
    return {};
  });
}

}  // namespace host::db::migrations
