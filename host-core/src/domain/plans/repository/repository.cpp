/*
 * Reads plan_approvals and turns for the plan code and maps rows to records; nothing here writes.
 * The approval queries select kApprovalColumns and pass through read_approval_row, which picks
 * values by position, so the column list and the mapping have to change together. Execution views
 * are then built from the mapped approval, and the history query adds one computed column behind
 * the shared ones.
 */
#include "domain/plans/repository/repository.hpp"

#include <algorithm>

#include "core/base/clock.hpp"
#include "core/records/json_writer.hpp"

namespace host::plans::repository {
namespace {

// A NULL time stays absent instead of turning into a formatted date.
std::optional<std::string> opt_time(const db::Row& row, int col) {
  auto ms = row.opt_int64(col);
  if (!ms) return std::nullopt;
  return base::format_rfc3339_ms(*ms);
}

// The condition picks one of two fixed statements and is not put into the SQL text; anything other
// than "request_id" selects the lookup by execution id.
Result<std::optional<records::PlanApproval>> one(db::DbConnection& db, std::string_view condition,
                                                 const std::string& value) {
  static constexpr db::Sql by_request =
      db::sql_join<"SELECT ", kApprovalColumns, " FROM plan_approvals WHERE request_id = ?1">;
  static constexpr db::Sql by_execution =
      db::sql_join<"SELECT ", kApprovalColumns, " FROM plan_approvals WHERE execution_id = ?1">;
  return db.query_optional(condition == "request_id" ? by_request : by_execution, read_approval_row, value);
}

Result<bool> exists(db::DbConnection& db, db::Sql sql, const std::string& a) {
  return db.query_row(sql, [](const db::Row& r) { return r.boolean(0); }, a);
}

}  // namespace

// The numbers are positions in kApprovalColumns, counted from 0. Column 14, feedback, is selected
// but not mapped, and it still has to stay in the list because the positions after it depend on
// it.
records::PlanApproval read_approval_row(const db::Row& row) {
  records::PlanApproval a;
  auto path = row.opt_text(16);
  auto sha = row.opt_text(17);
  auto size = row.opt_int64(18);
  // The artifact is set when path, hash and size are all present; a partly filled row counts as
  // having none. A negative size becomes 0, since casting -1 to an unsigned 64-bit value would
  // give 18446744073709551615.
  if (path && sha && size) a.artifact = records::PlanArtifact{*path, *sha, static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0))};
  a.id = row.text(0);
  a.sessionId = row.text(1);
  a.turnId = row.text(2);
  a.toolCallId = row.text(3);
  // A NULL kind counts as "plan"; the COALESCE calls in load_plan_history apply the same default
  // and must stay in step with it.
  a.kind = row.opt_text(22).value_or("plan");
  a.plan = row.text(4);
  a.markdown = a.plan;
  a.title = row.text(5);
  a.question = row.text(6);
  a.status = row.text(7);
  a.createdAt = base::format_rfc3339_ms(row.int64(8));
  a.updatedAt = base::format_rfc3339_ms(row.int64(9));
  a.expiresAt = opt_time(row, 10);
  a.resolvedAt = opt_time(row, 11);
  a.action = row.opt_text(12);
  a.targetPermissionMode = row.opt_text(13);
  a.errorCode = row.opt_text(15);
  a.version = row.int64(19);
  a.executionId = row.opt_text(20);
  a.executionState = row.opt_text(21);
  a.targetMode = row.opt_text(23);
  return a;
}

// Column 24 is the EXISTS value that load_plan_history appends after the 24 shared columns, 0 to
// 23. Rows of the other approval queries have no such column.
PlanProposal read_plan_history_row(const db::Row& row) { return PlanProposal{read_approval_row(row), row.boolean(24)}; }

nlohmann::json serialize_plan_history_entry(const PlanProposal& entry) {
  return nlohmann::json{{"proposal", records::serialize_plan_approval(entry.proposal)}, {"superseded", entry.superseded}};
}

Result<std::vector<PlanProposal>> load_plan_history(db::DbConnection& db, const std::string& session_id,
                                                    const std::vector<std::string>& tool_call_ids) {
  // A row is superseded when the session holds a row of the same kind with a higher rowid, whether
  // or not that newer row belongs to the requested tool calls. With plans at rowids 3 and 5 and a
  // goal at 7, only the plan at 3 is superseded.
  static constexpr db::Sql sql = db::sql_join<
      "SELECT ", kApprovalColumns,
      ", EXISTS (SELECT 1 FROM plan_approvals newer WHERE newer.session_id = history.session_id "
      "AND COALESCE(newer.kind, 'plan') = COALESCE(history.kind, 'plan') AND newer.rowid > history.rowid) "
      "FROM plan_approvals history WHERE session_id = ?1 AND tool_call_id IN (SELECT value FROM json_each(?2)) "
      "ORDER BY rowid">;
  // Without tool calls there is nothing to match, so the database is not queried.
  if (tool_call_ids.empty()) return std::vector<PlanProposal>{};
  // The ids are bound as one JSON array that json_each unfolds into rows, which keeps the
  // statement text fixed for any number of ids. A repeated id does not repeat its approvals.
  return db.query_all(sql, read_plan_history_row, session_id, records::to_json_text(nlohmann::json(tool_call_ids)));
}

Result<std::optional<records::PlanApproval>> get_approval_by_request_id(db::DbConnection& db, const std::string& id) {
  return one(db, "request_id", id);
}

Result<std::optional<records::PlanApproval>> get_approval_by_execution_id(db::DbConnection& db,
                                                                           const std::string& execution_id) {
  return one(db, "execution_id", execution_id);
}

Result<std::vector<records::PlanApproval>> list_pending_approvals(db::DbConnection& db,
                                                                  const std::optional<std::string>& session_id) {
  // Without a session id ?1 is bound as NULL, the first half of the OR holds, and the session
  // filter drops out.
  static constexpr db::Sql sql =
      db::sql_join<"SELECT ", kApprovalColumns,
                   " FROM plan_approvals WHERE status = 'pending' AND (?1 IS NULL OR session_id = ?1) "
                   "ORDER BY created_at DESC">;
  return db.query_all(sql, read_approval_row, session_id);
}

Result<std::vector<records::PlanExecution>> list_queued_executions(db::DbConnection& db,
                                                                   const std::optional<std::string>& session_id) {
  static constexpr db::Sql sql =
      db::sql_join<"SELECT ", kApprovalColumns,
                   " FROM plan_approvals WHERE execution_state = 'queued' AND (?1 IS NULL OR session_id = ?1) "
                   "ORDER BY created_at ASC">;
  auto rows = db.query_all(sql, read_approval_row, session_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<records::PlanExecution> out;
  for (const auto& a : *rows)
    if (auto view = execution_view(a)) out.push_back(std::move(*view));
  return out;
}

// Both ids must match, so a running turn of another session answers false.
Result<bool> is_turn_running(db::DbConnection& db, const std::string& turn_id, const std::string& session_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND session_id = ?2 AND status = 'running')",
                      [](const db::Row& r) { return r.boolean(0); }, turn_id, session_id);
}

Result<bool> has_pending_approval(db::DbConnection& db, const std::string& session_id) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND status = 'pending')",
                session_id);
}

// Queued counts as active just like running; completed and interrupted executions do not.
Result<bool> has_active_execution(db::DbConnection& db, const std::string& session_id) {
  return exists(db,
                "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 "
                "AND execution_state IN ('queued', 'running'))",
                session_id);
}

// The state's value is not checked, so a finished execution has a view too. Callers treat a
// missing view differently: list_queued_executions skips the row, while claiming and finishing
// report PLAN_EXECUTION_NOT_FOUND.
std::optional<records::PlanExecution> execution_view(const records::PlanApproval& a) {
  if (!a.executionId || !a.executionState || !a.artifact || !a.targetPermissionMode) return std::nullopt;
  return records::PlanExecution{*a.executionId, a.id,       a.sessionId, a.kind,  a.plan, a.title,
                                a.question,     *a.artifact, *a.targetPermissionMode, *a.executionState};
}

}  // namespace host::plans::repository
