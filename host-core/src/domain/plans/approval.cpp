/*
 * Moves a session through plan or goal mode: entering it, submitting a document, and ending the
 * wait by a decision or an interruption. The plan_approvals row is the shared state, with its
 * status and version guarding against a second writer. Submitting writes the document to disk
 * first and then records it together with an audit entry and a blocking notification; resolving
 * checks that file again before an approval takes effect. Functions read and validate first, then
 * open a transaction, and an early return leaves that transaction uncommitted.
 */
#include "domain/plans/approval.hpp"

#include "domain/artifacts/artifacts.hpp"
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/goals/goals.hpp"
#include "stores/notifications/notifications.hpp"
#include "stores/audit/audit.hpp"
#include "domain/plans/repository/repository.hpp"
#include "core/records/plan_audit.hpp"
#include "domain/sessions/rows.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::plans {
namespace {

using Json = nlohmann::json;
using repository::get_approval_by_request_id;

// The unexpected value converts to whichever Result or Status the calling function returns, so a
// refusal is one return statement.
std::unexpected<Error> code(const char* text) { return std::unexpected(Error(ErrorCode::plan, text)); }

bool blank(std::string_view text) { return base::trim(text).empty(); }
bool is_kind(std::string_view kind) { return kind == "plan" || kind == "goal"; }

// Submission stores its notification under this kind with the request id as subject, and resolving
// or interrupting finds it by the same pair. A changed value would leave earlier notifications
// unmatched.
constexpr const char* kPendingKind = "plan.pending";

// The approval is moved last, after the fields and the execution view have been read from it. The
// target mode comes from the caller instead of the record.
PlanResolution build_resolution(records::PlanApproval approval, std::optional<std::string> target_mode) {
  PlanResolution r;
  r.status = approval.status;
  r.action = approval.action;
  r.targetPermissionMode = approval.targetPermissionMode;
  r.targetMode = std::move(target_mode);
  r.execution = repository::execution_view(approval);
  r.approval = std::move(approval);
  return r;
}

// Records a submission whose file is already on disk: approval row, session artifact, audit entry
// and notification, all in one transaction, so a failure at any step commits none of them. The row
// starts as 'pending' with version 1 and no expiry. Title and question are stored trimmed, and the
// audit entry and notification use the same trimmed text.
Status insert_pending_approval(db::DbConnection& db, const Submission& in, const std::string& request_id,
                               const std::string& document, const records::PlanArtifact& artifact, std::int64_t now) {
  const std::string title(base::trim(in.title));
  const std::string question(base::trim(in.question));
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto inserted = db.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, plan_json, title, question, "
      "status, created_at, updated_at, expires_at, artifact_relative_path, artifact_sha256, artifact_size_bytes, "
      "version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?9, NULL, ?10, ?11, ?12, 1)",
      request_id, in.session_id, in.turn_id, in.tool_call_id, in.kind, document, title, question, now,
      artifact.relativePath, artifact.sha256, static_cast<std::int64_t>(artifact.sizeBytes));
  if (!inserted) return std::unexpected(inserted.error());
  if (auto st = artifacts::upsert_artifact(db, in.session_id, artifact.relativePath, "write", in.turn_id); !st) return st;
  const records::PlanSubmittedAudit audit{request_id, in.session_id, in.turn_id, in.tool_call_id,
                                          in.kind,    title,         question,   artifact};
  if (auto st = audit::append_audit_entry(db, "plan_submitted", in.session_id, records::encode(audit)); !st) return st;
  notifications::NewNotification item;
  item.kind = kPendingKind;
  item.sessionId = in.session_id;
  item.turnId = in.turn_id;
  item.subjectId = request_id;
  // Marks the notification as one that waits for the user; resolve_by_subject closes it when the
  // approval is resolved or interrupted.
  item.blocking = true;
  item.payload = records::encode(records::PlanPendingPayload{request_id, in.kind, title, question, artifact.relativePath});
  if (auto n = notifications::insert_notification(db, item); !n) return std::unexpected(n.error());
  return tx->commit();
}

}  // namespace

// An exact, case-sensitive match. resolve_approval refuses an approval that names any other mode.
bool is_plan_permission_mode(std::string_view mode) { return mode == "ask" || mode == "auto" || mode == "accept-edits"; }

// Keeps three outcomes apart: an error for a failed query or an unknown session, the kind for
// "plan" or "goal", and an empty optional for any other mode.
Result<std::optional<std::string>> get_session_plan_kind(db::DbConnection& db, const std::string& session_id) {
  auto mode = sessions::get_session_mode(db, session_id);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return code("PLAN_SESSION_NOT_FOUND");
  if (**mode == "plan" || **mode == "goal") return *mode;
  return std::optional<std::string>();
}

// Derived on each call from the session mode and the pending approvals, with no stored state of
// its own. The mode comes first, so a session outside plan and goal mode is "inactive" without a
// look at its approvals.
Result<std::string> get_plan_state(db::DbConnection& db, const std::string& session_id) {
  auto kind = get_session_plan_kind(db, session_id);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return std::string("inactive");
  auto pending = repository::has_pending_approval(db, session_id);
  if (!pending) return std::unexpected(pending.error());
  return std::string(*pending ? "awaiting_approval" : "planning");
}

Status enter_plan_mode(db::DbConnection& db, const std::string& session_id, const std::string& turn_id,
                       const std::string& tool_call_id, const std::string& kind) {
  if (blank(session_id) || blank(turn_id) || blank(tool_call_id) || !is_kind(kind)) return code("PLAN_INVALID_ARGUMENT");
  auto mode = sessions::get_session_mode(db, session_id);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return code("PLAN_SESSION_NOT_FOUND");
  // Entry is possible from "agent" alone, so going from "plan" to "goal" directly is refused too.
  if (**mode != "agent") return code("PLAN_ALREADY_ACTIVE");
  const std::int64_t now = base::now_ms();
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto changed = db::sessions_table::enter_plan_mode(db, session_id, turn_id, kind, now);
  if (!changed) return std::unexpected(changed.error());
  // The mode was read before the transaction began. A count other than 1 means the update did not
  // find the session as expected, and nothing is committed.
  if (*changed != 1) return code("PLAN_APPROVAL_STALE");
  const records::PlanEnteredAudit audit{session_id, turn_id, tool_call_id, kind, kind};
  if (auto st = audit::append_audit_entry(db, "plan_entered", session_id, records::encode(audit)); !st) return st;
  return tx->commit();
}

// Validates everything it can before touching the disk, because a file and a database row cannot
// share one transaction. The session must be in the submitted kind's mode, the turn must be
// running and no other approval may be pending. The result is the record read back from the
// database.
Result<records::PlanApproval> submit_plan(db::DbConnection& db, const Submission& in, const artifact::ArtifactIo& io) {
  if (blank(in.session_id) || blank(in.turn_id) || blank(in.tool_call_id) || blank(in.title) || blank(in.markdown) ||
      blank(in.question) || !is_kind(in.kind))
    return code("PLAN_INVALID_ARGUMENT");
  // A goal's contract may hold no NUL; refused here, before a file exists that no approval could use.
  if (in.kind == "goal" && (in.markdown.find('\0') != std::string::npos || in.title.find('\0') != std::string::npos))
    return code("PLAN_INVALID_ARGUMENT");
  // A first check on the raw text, which avoids the queries and the copy for input that is too
  // large anyway.
  if (in.markdown.size() > artifact::kMaxMarkdownBytes) return code("PLAN_MARKDOWN_TOO_LARGE");
  auto kind = get_session_plan_kind(db, in.session_id);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return code("PLAN_NOT_ACTIVE");
  if (**kind != in.kind) return code("PLAN_KIND_MISMATCH");
  auto running = repository::is_turn_running(db, in.turn_id, in.session_id);
  if (!running) return std::unexpected(running.error());
  if (!*running) return code("PLAN_APPROVAL_STALE");
  auto pending = repository::has_pending_approval(db, in.session_id);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return code("PLAN_ALREADY_PENDING");
  const std::string title(base::trim(in.title));
  const std::string document = artifact::ensure_title_heading(title, in.markdown);
  // Checked again because a missing heading adds the title and 4 bytes, "# " and two newlines: a
  // 7-byte title adds 11 bytes and can carry a document over the limit.
  if (document.size() > artifact::kMaxMarkdownBytes) return code("PLAN_MARKDOWN_TOO_LARGE");
  auto written = artifact::write_plan_artifact(in.workspace, in.kind, title, document, io);
  if (!written) return std::unexpected(written.error());
  const std::string request_id = base::new_random_uuid();
  // The same `document` goes into the file and the row, so both hold identical text. If recording
  // fails, the new file is removed, as no approval refers to it; the result of that removal is
  // ignored so that the database error reaches the caller.
  if (auto st = insert_pending_approval(db, in, request_id, document, written->artifact, base::now_ms()); !st) {
    (void)io.files().unlink(written->absolute_path);
    return std::unexpected(st.error());
  }
  auto stored = get_approval_by_request_id(db, request_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return code("PLAN_NOT_FOUND");
  return std::move(**stored);
}

// Applies the user's decision exactly once. Checks run from the cheap to the costly: identity,
// action and modes, a repeated decision, the version, then the file on disk. The transaction
// follows, and its UPDATE tests status and version again. An approval ends the session's plan mode
// and queues an execution; a rejection changes neither.
Result<PlanResolution> resolve_approval(db::DbConnection& db, const Resolution& in, const artifact::ArtifactIo& io) {
  auto read = get_approval_by_request_id(db, in.request_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return code("PLAN_NOT_FOUND");
  const records::PlanApproval approval = std::move(**read);
  // Any stored kind other than "goal" is treated as "plan", which keeps the value within the two
  // folder names used below.
  const std::string kind = approval.kind == "goal" ? "goal" : "plan";
  // The request id finds the row, but session, turn and tool call must match it as well, so a
  // decision meant for another turn is refused.
  if (in.session_id != approval.sessionId || in.turn_id != approval.turnId || in.tool_call_id != approval.toolCallId)
    return code("PLAN_APPROVAL_STALE");
  const bool approve = in.action == "approve";
  if (!approve && in.action != "reject") return code("PLAN_INVALID_ACTION");
  if (approval.status == "expired") return code("PLAN_APPROVAL_TIMEOUT");
  // Both stay empty for a rejection, even if the request names modes, so a rejection stores no
  // targets.
  std::optional<std::string> permission;
  std::optional<std::string> target_mode;
  if (approve) {
    if (!in.target_permission_mode) return code("PLAN_PERMISSION_MODE_REQUIRED");
    if (!is_plan_permission_mode(*in.target_permission_mode)) return code("PLAN_PERMISSION_MODE_INVALID");
    permission = in.target_permission_mode;
    target_mode = in.target_mode.value_or("agent");
    // "agent" fits both kinds, while "goal" is accepted for a plan alone. Kind "goal" with target
    // "goal" is therefore refused.
    if (*target_mode != "agent" && !(*target_mode == "goal" && kind == "plan")) return code("PLAN_TARGET_MODE_INVALID");
  }

  // A repeated request gets the stored outcome instead of an error, and nothing is written. It has
  // to carry the same action and, for an approval, the same modes, with a missing target mode read
  // as "agent" on both sides. Approving something already rejected is a conflict.
  if (approval.status != "pending") {
    const bool repeat = approval.action == in.action &&
                        (!approve || (approval.targetPermissionMode == permission &&
                                      approval.targetMode.value_or("agent") == *target_mode));
    if (!repeat) return code("PLAN_APPROVAL_CONFLICT");
    return build_resolution(approval, target_mode);
  }
  // Comes after the repeat check on purpose of order: the first decision raised the version from 1
  // to 2, and a retry still expecting 1 should get its outcome, not a stale error.
  if (in.expected_version && *in.expected_version != approval.version) return code("PLAN_APPROVAL_STALE");
  // A rejection needs neither workspace nor file, so a plan whose file was changed or deleted can
  // still be rejected.
  if (approve) {
    if (!in.workspace) return code("PLAN_WORKSPACE_REQUIRED");
    if (!approval.artifact) return code("PLAN_ARTIFACT_NOT_READY");
    if (auto ok = artifact::verify_plan_artifact(*in.workspace, kind, *approval.artifact, io); !ok)
      return std::unexpected(ok.error());
  }

  const std::int64_t now = base::now_ms();
  const std::string status = approve ? "approved" : "rejected";
  // The execution id and its "queued" state are set together or left null together, so a rejected
  // row never gets one without the other.
  const std::optional<std::string> execution_id =
      approve ? std::optional<std::string>(base::new_random_uuid()) : std::nullopt;
  const std::optional<std::string> execution_state = approve ? std::optional<std::string>("queued") : std::nullopt;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (approve) {
    // Asked inside the transaction, so the answer belongs to the same unit of work as the row that
    // queues the new execution.
    auto active = repository::has_active_execution(db, approval.sessionId);
    if (!active) return std::unexpected(active.error());
    if (*active) return code("PLAN_EXECUTION_ACTIVE");
    auto moved = db::sessions_table::leave_plan_mode(db, approval.sessionId, kind, *permission, now);
    if (!moved) return std::unexpected(moved.error());
    // No matching session row means the session is no longer in this plan mode; returning here
    // leaves the approval pending.
    if (*moved != 1) return code("PLAN_NOT_ACTIVE");
  }
  // The WHERE clause repeats the ids, the status and the version read at the start. If another
  // writer got in between, no row matches, and the session change made just above is not committed
  // either.
  auto changed = db.execute(
      "UPDATE plan_approvals SET status = ?1, action = ?2, target_permission_mode = ?3, target_mode = ?4, "
      "resolved_at = ?5, updated_at = ?5, error_code = NULL, version = version + 1, execution_id = ?6, "
      "execution_state = ?7 WHERE request_id = ?8 AND session_id = ?9 AND turn_id = ?10 AND tool_call_id = ?11 "
      "AND status = 'pending' AND version = ?12",
      status, in.action, permission, approve ? target_mode : std::nullopt, now, execution_id, execution_state,
      in.request_id, in.session_id, in.turn_id, in.tool_call_id, approval.version);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return code("PLAN_APPROVAL_STALE");
  // Depends on the approval's own kind, not on the target mode: a plan approved with target "goal"
  // records that target but creates no goal here.
  if (approve && kind == "goal") {
    if (!approval.artifact) return code("PLAN_ARTIFACT_NOT_READY");
    goals::GoalFromPlan goal{approval.sessionId, approval.id, approval.title, approval.question, approval.markdown,
                             *approval.artifact, now};
    if (auto st = goals::upsert_goal_from_plan(db, goal); !st) return std::unexpected(st.error());
  }
  // Audit entry and notification get the same target as the row: the chosen mode for an approval,
  // nothing for a rejection.
  const std::optional<std::string> written_target = approve ? target_mode : std::nullopt;
  const records::PlanResolvedAudit audit{approval.id,  approval.sessionId, approval.turnId, approval.toolCallId,
                                         kind,         in.action,          status,          permission,
                                         written_target, execution_id,     execution_state};
  if (auto st = audit::append_audit_entry(db, "plan_approval_resolved", approval.sessionId, records::encode(audit)); !st)
    return std::unexpected(st.error());
  const records::PlanResolutionNote resolution{in.action, status, permission, written_target};
  if (auto r = notifications::resolve_by_subject(db, kPendingKind, approval.id, records::encode(resolution), "resolved");
      !r)
    return std::unexpected(r.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  // Read again after the commit, so the reply carries the raised version, the timestamps and the
  // execution as stored, not the copy loaded at the start.
  auto stored = get_approval_by_request_id(db, in.request_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return code("PLAN_NOT_FOUND");
  return build_resolution(std::move(**stored), target_mode);
}

// Ends a session's pending approvals in one transaction, so either all of the changes are stored
// or none. With nothing pending it returns false without opening one.
Result<bool> interrupt_pending_approvals(db::DbConnection& db, const std::string& session_id) {
  auto ids = db.query_all("SELECT request_id FROM plan_approvals WHERE session_id = ?1 AND status = 'pending'",
                          [](const db::Row& r) { return r.text(0); }, session_id);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return false;
  const std::int64_t now = base::now_ms();
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The ids were collected before the transaction began, so the UPDATE tests the status again. An
  // approval decided in the meantime changes no row and is skipped, without an audit entry or a
  // notification change.
  for (const auto& id : *ids) {
    auto changed = db.execute(
        "UPDATE plan_approvals SET status = 'interrupted', resolved_at = ?1, updated_at = ?1, "
        "error_code = 'PLAN_APPROVAL_INTERRUPTED', version = version + 1 WHERE request_id = ?2 AND status = 'pending'",
        now, id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) continue;
    auto owner = db.query_optional("SELECT session_id FROM plan_approvals WHERE request_id = ?1",
                                   [](const db::Row& r) { return r.text(0); }, id);
    if (!owner) return std::unexpected(owner.error());
    records::PlanInterruption interruption{id, "interrupted", "PLAN_APPROVAL_INTERRUPTED"};
    if (auto st = audit::append_audit_entry(db, "plan_approval_terminal", *owner, records::encode(interruption)); !st)
      return std::unexpected(st.error());
    // The audit entry names the proposal, while the notification payload leaves the id out; the
    // subject already identifies it. The audit entry must therefore be encoded first.
    interruption.proposalId.reset();
    if (auto r = notifications::resolve_by_subject(db, kPendingKind, id, records::encode(interruption), "resolved"); !r)
      return std::unexpected(r.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return true;
}

// A single statement covers both cases. Its CASE expressions read the row as it was before the
// update, so `status = 'pending'` still holds for the later columns although status itself is
// being changed. An approved row with a running execution keeps status and resolved_at, and gets
// the execution state "interrupted" with its own error code. Finished rows do not match and keep
// their version.
Status interrupt_after_restart(db::DbConnection& db, std::int64_t now) {
  return db::status_of(db.execute(
      "UPDATE plan_approvals SET "
      "status = CASE WHEN status = 'pending' THEN 'interrupted' ELSE status END, "
      "resolved_at = CASE WHEN status = 'pending' THEN ?1 ELSE resolved_at END, "
      "execution_state = CASE WHEN execution_state IN ('queued', 'running') THEN 'interrupted' "
      "ELSE execution_state END, "
      "updated_at = ?1, version = version + 1, "
      "error_code = CASE WHEN status = 'pending' THEN 'PLAN_APPROVAL_INTERRUPTED' "
      "WHEN execution_state IN ('queued', 'running') THEN 'PLAN_EXECUTION_INTERRUPTED' ELSE error_code END "
      "WHERE status = 'pending' OR execution_state IN ('queued', 'running')",
      now));
}

}  // namespace host::plans
