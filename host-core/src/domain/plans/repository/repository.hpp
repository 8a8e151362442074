#pragma once
// The reads of plan_approvals: one row mapping shared by every approval query, the single-row
// and list reads, the execution view and the plan history of a session's message page.
// Callers hold the HostState lock with the read-write connection; the message pages read the
// plan history on a read connection of their own, without it. Database failures come back
// unchanged.
#include <optional>
#include <string>
#include <vector>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/plans.hpp"

namespace host::plans::repository {

// The 24 columns every approval query selects, in this order.
inline constexpr db::SqlPiece kApprovalColumns =
    "request_id, session_id, turn_id, tool_call_id, plan_json, title, question, status, created_at, updated_at, "
    "expires_at, resolved_at, action, target_permission_mode, feedback, error_code, artifact_relative_path, "
    "artifact_sha256, artifact_size_bytes, version, execution_id, execution_state, kind, target_mode";

records::PlanApproval read_approval_row(const db::Row& row);

// One entry of a session's plan history: a later approval of the same kind supersedes it.
struct PlanProposal {
  records::PlanApproval proposal;
  bool superseded = false;
};
PlanProposal read_plan_history_row(const db::Row& row);
nlohmann::json serialize_plan_history_entry(const PlanProposal& entry);
// The approvals submitted by the given tool calls of the session, oldest first.
Result<std::vector<PlanProposal>> load_plan_history(db::DbConnection& db, const std::string& session_id,
                                                    const std::vector<std::string>& tool_call_ids);

Result<std::optional<records::PlanApproval>> get_approval_by_request_id(db::DbConnection& db, const std::string& id);
Result<std::optional<records::PlanApproval>> get_approval_by_execution_id(db::DbConnection& db,
                                                                           const std::string& execution_id);
// Newest first; all sessions without a session id.
Result<std::vector<records::PlanApproval>> list_pending_approvals(db::DbConnection& db,
                                                                  const std::optional<std::string>& session_id);
// Oldest first; a row without a complete execution view is left out.
Result<std::vector<records::PlanExecution>> list_queued_executions(db::DbConnection& db,
                                                                   const std::optional<std::string>& session_id);

Result<bool> is_turn_running(db::DbConnection& db, const std::string& turn_id, const std::string& session_id);
Result<bool> has_pending_approval(db::DbConnection& db, const std::string& session_id);
Result<bool> has_active_execution(db::DbConnection& db, const std::string& session_id);

// None unless the approval has an execution id and state, an artifact and a permission mode.
std::optional<records::PlanExecution> execution_view(const records::PlanApproval& approval);

}  // namespace host::plans::repository
