#pragma once
// Plan mode: a running turn switches its session to plan or goal mode, submits a document for
// the user's decision, and the user approves (queueing an execution, and for a goal creating
// the session's goal) or rejects it; pending approvals can be interrupted. Each change is one
// transaction whose guarded UPDATE repeats its preconditions. Callers hold the HostState lock;
// failures are bare codes ("PLAN_APPROVAL_STALE").
#include <cstdint>
#include <optional>
#include <string>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "domain/plans/artifact/artifact.hpp"
#include "core/records/plans.hpp"

namespace host::plans {

// "plan" or "goal" while the session is in that mode, none in agent mode; PLAN_SESSION_NOT_FOUND.
Result<std::optional<std::string>> get_session_plan_kind(db::DbConnection& db, const std::string& session_id);
// "inactive", "planning" or "awaiting_approval".
Result<std::string> get_plan_state(db::DbConnection& db, const std::string& session_id);

bool is_plan_permission_mode(std::string_view mode);

Status enter_plan_mode(db::DbConnection& db, const std::string& session_id, const std::string& turn_id,
                       const std::string& tool_call_id, const std::string& kind);

struct Submission {
  std::string workspace;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string kind;
  std::string title;
  std::string markdown;
  std::string question;
};
Result<records::PlanApproval> submit_plan(db::DbConnection& db, const Submission& input,
                                          const artifact::ArtifactIo& io = {});

struct Resolution {
  std::optional<std::int64_t> expected_version;
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string action;
  std::optional<std::string> workspace;
  std::optional<std::string> target_permission_mode;
  std::optional<std::string> target_mode;
};

struct PlanResolution {
  std::string status;
  records::PlanApproval approval;
  std::optional<std::string> action;
  std::optional<std::string> targetPermissionMode;
  std::optional<std::string> targetMode;
  std::optional<records::PlanExecution> execution;
};
Result<PlanResolution> resolve_approval(db::DbConnection& db, const Resolution& input,
                                        const artifact::ArtifactIo& io = {});

// True when the session had pending approvals, which are now interrupted.
Result<bool> interrupt_pending_approvals(db::DbConnection& db, const std::string& session_id);
// At start-up: pending approvals and queued or running executions end "interrupted" at `now`.
Status interrupt_after_restart(db::DbConnection& db, std::int64_t now);

}  // namespace host::plans
