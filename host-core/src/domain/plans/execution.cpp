/*
 * Moves a plan execution through its states in plan_approvals: claiming takes it from queued to
 * running, finishing ends it as completed or interrupted. Both calls read the approval by
 * execution id, then update it in a transaction whose WHERE clause repeats the state and the
 * version just read. The audit entry goes into that same transaction, and after the commit the row
 * is read again by request id to form the answer.
 */
#include "domain/plans/execution.hpp"

#include "core/base/clock.hpp"
#include "stores/audit/audit.hpp"
#include "domain/plans/repository/repository.hpp"
#include "core/records/plan_audit.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::plans {
namespace {

using Json = nlohmann::json;

std::unexpected<Error> code(const char* text) { return std::unexpected(Error(ErrorCode::plan, text)); }

// Runs after the commit, so the answer shows the stored state rather than the copy read before the
// update. A row that exists but lacks part of its execution view gives PLAN_EXECUTION_NOT_FOUND.
Result<records::PlanExecution> read_back(db::DbConnection& db, const std::string& request_id) {
  auto stored = repository::get_approval_by_request_id(db, request_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return code("PLAN_NOT_FOUND");
  auto view = repository::execution_view(**stored);
  if (!view) return code("PLAN_EXECUTION_NOT_FOUND");
  return std::move(*view);
}

}  // namespace

Result<records::PlanExecution> claim_execution(db::DbConnection& db, const std::string& execution_id) {
  auto read = repository::get_approval_by_execution_id(db, execution_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return code("PLAN_EXECUTION_NOT_FOUND");
  const auto& a = **read;
  if (a.executionState != "queued") return code("PLAN_EXECUTION_STALE");
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The row was read before the transaction began, so the update checks the version again. If the
  // read saw version 4 and another writer has since made it 5, no row matches and the claim ends
  // as stale.
  auto changed = db.execute(
      "UPDATE plan_approvals SET execution_state = 'running', updated_at = ?1, version = version + 1 "
      "WHERE execution_id = ?2 AND execution_state = 'queued' AND version = ?3",
      base::now_ms(), execution_id, a.version);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return code("PLAN_EXECUTION_STALE");
  const records::ExecutionClaimedAudit audit{a.id, a.sessionId, execution_id, "running"};
  if (auto st = audit::append_audit_entry(db, "plan_execution_claimed", a.sessionId, records::encode(audit)); !st)
    return std::unexpected(st.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return read_back(db, a.id);
}

Result<records::PlanExecution> finish_execution(db::DbConnection& db, const std::string& execution_id,
                                                const std::string& status, const std::optional<std::string>& error_code) {
  if (status != "completed" && status != "interrupted") return code("PLAN_EXECUTION_STATUS_INVALID");
  auto read = repository::get_approval_by_execution_id(db, execution_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return code("PLAN_EXECUTION_NOT_FOUND");
  const auto& a = **read;
  // An approval without an execution state becomes an empty string here and falls through to
  // PLAN_EXECUTION_STALE below.
  const std::string state = a.executionState.value_or("");
  // Finishing twice with the same status returns the stored view and writes nothing, so a repeated
  // call adds no second audit entry. Asking for completed on an interrupted execution is a
  // conflict.
  if (state == "completed" || state == "interrupted") {
    if (state != status) return code("PLAN_EXECUTION_CONFLICT");
    auto view = repository::execution_view(a);
    if (!view) return code("PLAN_EXECUTION_NOT_FOUND");
    return std::move(*view);
  }
  // A queued execution may be finished without having been claimed, for example to interrupt it
  // before it starts.
  if (state != "queued" && state != "running") return code("PLAN_EXECUTION_STALE");
  const std::int64_t now = base::now_ms();
  // An interrupted execution gets a code even when the caller gives none. For a completed one the
  // column is set to NULL and a passed error_code is ignored.
  const std::optional<std::string> written =
      status == "interrupted" ? std::optional<std::string>(error_code.value_or("PLAN_EXECUTION_INTERRUPTED"))
                              : std::nullopt;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto changed = db.execute(
      "UPDATE plan_approvals SET execution_state = ?1, updated_at = ?2, version = version + 1, error_code = ?3 "
      "WHERE execution_id = ?4 AND execution_state IN ('queued', 'running') AND version = ?5",
      status, now, written, execution_id, a.version);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return code("PLAN_EXECUTION_STALE");
  // Shares the transaction and the timestamp with the state change, so the session's mode and the
  // execution's end are committed together. The audit entry records whether exactly one session
  // row changed.
  auto returned = db::sessions_table::end_goal_mode(db, a.sessionId, now);
  if (!returned) return std::unexpected(returned.error());
  const records::ExecutionFinishedAudit audit{a.id, a.sessionId, execution_id, *returned == 1, status, written,
                                              a.targetMode};
  if (auto st = audit::append_audit_entry(db, "plan_execution_finished", a.sessionId, records::encode(audit)); !st)
    return std::unexpected(st.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return read_back(db, a.id);
}

}  // namespace host::plans
