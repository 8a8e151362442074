// What runs at every open once the schema is current: repairs, settling the work a previous
// process left unfinished, trimming, and the project-path repair.
#include "core/base/clock.hpp"
#include "stores/db/migrations.hpp"
#include "core/records/startup_payloads.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::db::migrations {
namespace {

constexpr std::int64_t kAuditRetentionMs = 7776000000;  // 90 days

struct OpenApproval {
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::optional<std::string> execution_id;
  std::string status;
  std::optional<std::string> execution_state;
};

Status call(const auto& fn, const char* what, auto&&... args) {
  if (!fn) return fail(std::string("start-up service missing: ") + what);
  return fn(std::forward<decltype(args)>(args)...);
}

void run_repairs(DbConnection& db) {
  // Databases from older migrations may lack these; a failure here must not stop the start.
  (void)db.execute_batch("CREATE INDEX IF NOT EXISTS idx_turns_ended_at ON turns(ended_at DESC)");
  (void)db.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_task_runs_session ON task_runs(session_id) WHERE session_id IS NOT NULL");
  (void)db.execute_batch("CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at DESC)");
  (void)db.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_messages_session_created ON messages(session_id, created_at DESC, seq DESC, "
      "id ASC)");
}

Status settle(DbConnection& db, const HousekeepingHooks& services, std::int64_t now) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());

  auto running = db.query_all("SELECT id FROM turns WHERE status = 'running'", [](const Row& r) { return r.text(0); });
  if (!running) return std::unexpected(running.error());
  if (auto st = call(services.abort_running_turns, "abort_running_turns", db, now); !st) return st;
  const std::optional<std::string> aborted_code = "TURN_ABORTED";
  for (const auto& turn : *running) {
    if (auto st = call(services.append_turn_state, "append_turn_state", db, turn, std::string("aborted"), aborted_code);
        !st)
      return st;
    if (auto st = call(services.finalize_change_set, "finalize_change_set", db, turn); !st) return st;
    if (auto st = call(services.record_turn_outcome, "record_turn_outcome", db, turn, std::string("task.uncertain"),
                       aborted_code, true, nlohmann::json::object());
        !st)
      return st;
  }

  if (auto st = call(services.resolve_pending_prompts_on_restart, "resolve_pending_prompts_on_restart", db); !st)
    return st;
  if (auto st = call(services.abort_running_task_runs, "abort_running_task_runs", db, now); !st) return st;
  if (auto st = call(services.clear_stale_merged_sessions, "clear_stale_merged_sessions", db); !st) return st;

  auto approvals = db.query_all(
      "SELECT request_id, session_id, turn_id, tool_call_id, execution_id, status, execution_state "
      "FROM plan_approvals WHERE status = 'pending' OR execution_state IN ('queued', 'running')",
      [](const Row& r) {
        return OpenApproval{r.text(0), r.text(1), r.text(2), r.text(3), r.opt_text(4), r.text(5), r.opt_text(6)};
      });
  if (!approvals) return std::unexpected(approvals.error());
  // Before the execution states change below.
  if (auto st = sessions_table::end_interrupted_goal_modes(db, now); !st) return st;
  if (auto st = call(services.interrupt_plan_approvals, "interrupt_plan_approvals", db, now); !st) return st;

  for (const auto& a : *approvals) {
    const std::optional<std::string> session = a.session_id;
    if (a.status == "pending") {
      const auto payload = records::encode(records::PlanApprovalInterrupted{
          a.request_id, a.session_id, a.turn_id, a.tool_call_id, "interrupted", "PLAN_APPROVAL_INTERRUPTED",
          "host_restart"});
      if (auto st = call(services.append_audit_entry, "append_audit_entry", db, std::string("plan_approval_interrupted"),
                         session, payload);
          !st)
        return st;
      const auto resolution =
          records::encode(records::PlanApprovalResolution{"interrupted", "PLAN_APPROVAL_INTERRUPTED", "host_restart"});
      if (auto st = call(services.resolve_by_subject, "resolve_by_subject", db, std::string("plan.pending"),
                         a.request_id, std::string("resolved"), resolution);
          !st)
        return st;
    }
    if (a.execution_state == "queued" || a.execution_state == "running") {
      const auto payload = records::encode(records::PlanExecutionInterrupted{
          a.request_id, a.session_id, a.execution_id, "PLAN_EXECUTION_INTERRUPTED", "host_restart"});
      if (auto st = call(services.append_audit_entry, "append_audit_entry", db,
                         std::string("plan_execution_interrupted"), session, payload);
          !st)
        return st;
    }
  }
  return tx->commit();
}

Status trim(DbConnection& db, const HousekeepingHooks& services, std::int64_t now) {
  if (auto st = call(services.trim_audit_log, "trim_audit_log", db, now - kAuditRetentionMs); !st) return st;
  if (auto st = call(services.trim_task_runs, "trim_task_runs", db); !st) return st;
  return call(services.prune_notifications, "prune_notifications", db);
}

}  // namespace

Status run_startup_housekeeping(DbConnection& db, const HousekeepingHooks& services) {
  const std::int64_t now = base::now_ms();
  run_repairs(db);
  auto has_streaming = column_exists(db, "messages", "streaming");
  if (!has_streaming) return std::unexpected(has_streaming.error());
  if (!*has_streaming) (void)db.execute_batch("ALTER TABLE messages ADD COLUMN streaming INTEGER");

  if (auto st = settle(db, services, now); !st) return st;
  if (auto st = trim(db, services, now); !st) return st;
  (void)db.execute_batch("PRAGMA incremental_vacuum;");
  return normalize_windows_project_paths(db, services);
}

}  // namespace host::db::migrations
