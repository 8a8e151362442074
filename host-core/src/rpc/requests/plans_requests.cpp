/*
 * Carries a plan from entering plan mode through submission and approval to the claim and finish
 * of its execution. A handler runs its plan operation inside locked(), which holds the state lock
 * just for that step, and then calls notify, which takes the lock again to read the session mode
 * and sends plans.changed. The order matters: the notification goes out after a successful
 * operation and outside its lock scope. pending and queued read and send nothing. Failures of the
 * plan core pass through in_plan_family, so the shell sees them under one error code with their
 * own word.
 */
#include "rpc/requests/plans_requests.hpp"

#include "domain/plans/approval.hpp"
#include "domain/plans/execution.hpp"
#include "domain/plans/repository/repository.hpp"
#include "core/records/plan_answers.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "domain/sessions/rows.hpp"

namespace host::rpc::plans_rpc {
namespace {

// The ids use NonBlankText, but kind is a plain string: decoding lets other words through, and
// check_kind has to turn them away.
struct EnterParams {
  NonBlankText session_id;
  NonBlankText turn_id;
  NonBlankText tool_call_id;
  std::string kind;
};

// Handed to submit as an rvalue, so the markdown, which may be long, is moved into the submission
// and not copied.
struct SubmitParams {
  NonBlankText session_id;
  std::string title;
  std::string markdown;
  std::string question;
  NonBlankText turn_id;
  NonBlankText tool_call_id;
  std::string kind;
};

// Action, version and target modes are passed on as they came; plans::resolve_approval judges
// them, so their errors come from the plan core and not from decoding.
struct ResolveParams {
  NonBlankText proposal_id;
  NonBlankText session_id;
  NonBlankText turn_id;
  NonBlankText tool_call_id;
  std::string action;
  std::optional<std::int64_t> version;
  std::optional<std::string> target_permission_mode;
  std::optional<std::string> target_mode;
};

struct AbortParams {
  NonBlankText session_id;
};

// pending and queuedExecutions: every session unless one is named.
struct ListParams {
  std::optional<std::string> session_id;
};

struct ClaimParams {
  NonBlankText execution_id;
};

// The status is free text here and is judged by plans::finish_execution.
struct FinishParams {
  NonBlankText execution_id;
  std::string status;
  std::optional<std::string> error_code;
};

}  // namespace
}  // namespace host::rpc::plans_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::plans_rpc::EnterParams> {
  using R = rpc::plans_rpc::EnterParams;
  static constexpr std::string_view name = "EnterParams";
  // A request without kind means a plan; a goal has to be named.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("turnId", &R::turn_id),
      required("toolCallId", &R::tool_call_id),
      defaulted("kind", &R::kind, "plan"),
  };
};

template <>
struct RecordTraits<rpc::plans_rpc::SubmitParams> {
  using R = rpc::plans_rpc::SubmitParams;
  static constexpr std::string_view name = "SubmitParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("title", &R::title),
      required("markdown", &R::markdown),
      required("question", &R::question),
      required("turnId", &R::turn_id),
      required("toolCallId", &R::tool_call_id),
      defaulted("kind", &R::kind, "plan"),
  };
};

template <>
struct RecordTraits<rpc::plans_rpc::ResolveParams> {
  using R = rpc::plans_rpc::ResolveParams;
  static constexpr std::string_view name = "ResolveParams";
  // A missing action still decodes, so it is the plan core that answers for it and not the params
  // check.
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposal_id),
      required("sessionId", &R::session_id),
      required("turnId", &R::turn_id),
      required("toolCallId", &R::tool_call_id),
      defaulted("action", &R::action, ""),
      optional("version", &R::version),
      optional("targetPermissionMode", &R::target_permission_mode),
      optional("targetMode", &R::target_mode),
  };
};

template <>
struct RecordTraits<rpc::plans_rpc::AbortParams> {
  using R = rpc::plans_rpc::AbortParams;
  static constexpr std::string_view name = "AbortParams";
  // Required, unlike in ListParams: an abort works on one named session and has no form for all of
  // them.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
  };
};

template <>
struct RecordTraits<rpc::plans_rpc::ListParams> {
  using R = rpc::plans_rpc::ListParams;
  static constexpr std::string_view name = "ListParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
  };
};

template <>
struct RecordTraits<rpc::plans_rpc::ClaimParams> {
  using R = rpc::plans_rpc::ClaimParams;
  static constexpr std::string_view name = "ClaimParams";
  static inline const auto fields = std::tuple{
      required("executionId", &R::execution_id),
  };
};

template <>
struct RecordTraits<rpc::plans_rpc::FinishParams> {
  using R = rpc::plans_rpc::FinishParams;
  static constexpr std::string_view name = "FinishParams";
  static inline const auto fields = std::tuple{
      required("executionId", &R::execution_id),
      required("status", &R::status),
      optional("errorCode", &R::error_code),
  };
};

}  // namespace host::records

namespace host::rpc::plans_rpc {
namespace {

using records::PlansChanged;
using records::Tristate;

// Every failure of the plan core answers in the plan family, a database failure included.
Error plan_error(Error e) {
  e.code = ErrorCode::plan;
  return e;
}
// Passes a value through untouched. On failure just the code is replaced, so the error's word,
// such as PLAN_NOT_FOUND, still reaches the shell.
template <typename T>
Result<T> in_plan_family(Result<T> r) {
  if (!r) return std::unexpected(plan_error(std::move(r.error())));
  return r;
}
// The same for operations that give no value, such as entering plan mode.
Status in_plan_family(Status r) {
  if (!r) return std::unexpected(plan_error(std::move(r.error())));
  return r;
}

// Fails with invalid_params and not with the plan code, since the request itself is at fault.
// Callers run it before taking the lock, so a bad kind touches no state. The match is exact:
// "Goal" is refused.
Status check_kind(const std::string& kind) {
  if (kind != "plan" && kind != "goal") return std::unexpected(Error::invalid_params("kind must be 'plan' or 'goal'"));
  return {};
}

// The session's mode in a lock scope of its own; none when the session is gone or unreadable.
std::optional<std::string> read_session_mode(Call& call, const std::string& session_id) {
  // Takes the lock itself, so call it only once the caller's own lock scope has ended.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::nullopt;
  auto mode = sessions::get_session_mode((*guard)->db, session_id);
  // A failed read and a missing session end the same way. The mode only adds to a notification,
  // and the change it reports has already been made, so a failure here must not turn into an
  // error.
  if (!mode || !*mode) return std::nullopt;
  return **mode;
}

// Fills the fields that every change carries. The proposal, action and execution fields keep their
// defaults until the caller sets them.
PlansChanged change_of(std::string session_id, std::string state, std::optional<std::string> kind) {
  PlansChanged change;
  change.sessionId = std::move(session_id);
  change.state = std::move(state);
  change.kind = std::move(kind);
  return change;
}

// The mode is read after the operation's lock was released, so it is the mode at the time of
// sending; another request may have changed it in between.
void notify(Call& call, PlansChanged change) {
  change.sessionMode = read_session_mode(call, change.sessionId);
  send_notification(call.ctx.outbound, "plans.changed", records::encode(change));
}

// Runs `work` on the locked database.
template <typename F>
auto locked(Call& call, F work) -> decltype(work(std::declval<state::HostState&>())) {
  // The guard lives until this function returns, so `work` runs wholly under the lock and the
  // caller gets the result with the lock free. The result must therefore own its data and not
  // point into the state. If the lock can't be taken, `work` doesn't run. Its return type becomes
  // the type of this function, so it must be one that can hold an Error.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return work(**guard);
}

// Entering and reading back the state share one lock scope, so the state in the answer and the
// notification is the one this call left behind, not one set by a later request.
Reply enter(Call& call, const EnterParams& p) {
  if (auto st = check_kind(p.kind); !st) return std::unexpected(st.error());
  const std::string& session = *p.session_id;
  auto state = locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) -> Result<std::string> {
    if (auto st = in_plan_family(plans::enter_plan_mode(h.db, session, *p.turn_id, *p.tool_call_id, p.kind)); !st)
      return std::unexpected(st.error());
    return in_plan_family(plans::get_plan_state(h.db, session));
  });
  if (!state) return std::unexpected(state.error());
  notify(call, change_of(session, *state, p.kind));
  return records::encode(records::PlanEntered{true, *state, p.kind});
}

// Moves the request into a Submission, finds the workspace and stores the plan under one lock,
// then reports the new proposal as pending.
Reply submit(Call& call, SubmitParams&& p) {
  if (auto st = check_kind(p.kind); !st) return std::unexpected(st.error());
  plans::Submission in;
  in.session_id = std::move(p.session_id.value);
  in.title = std::move(p.title);
  in.markdown = std::move(p.markdown);
  in.question = std::move(p.question);
  in.turn_id = std::move(p.turn_id.value);
  in.tool_call_id = std::move(p.tool_call_id.value);
  in.kind = std::move(p.kind);
  auto approval = locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) -> Result<records::PlanApproval> {
    // Looked up in the same lock scope as the submission, so the workspace belongs to the session
    // as it is when the plan is stored. Without a workspace the submission is not tried.
    auto workspace = require_plan_workspace_dir(h, in.session_id);
    if (!workspace) return std::unexpected(workspace.error());
    in.workspace = std::move(*workspace);
    return in_plan_family(plans::submit_plan(h.db, in));
  });
  if (!approval) return std::unexpected(approval.error());
  PlansChanged change = change_of(in.session_id, "awaiting_approval", approval->kind);
  change.proposalId = approval->id;
  // Copied, because the approval itself is moved into the answer below.
  change.proposal = *approval;
  notify(call, std::move(change));
  return records::encode(records::PlanSubmitted{"pending", std::move(*approval)});
}

// The workspace an approval is verified in: none for a session without a local one.
Result<std::optional<std::string>> resolve_plan_workspace(state::HostState& h, const std::string& session_id)
    REQUIRES(host_state_lock) {
  // The session is checked before its workspace. That way an empty result means a session without
  // a local workspace, and a missing session is an error of its own.
  auto summary = sessions::get_session_summary(h.db, session_id);
  if (!summary) return std::unexpected(std::move(summary.error()).as_internal());
  if (!*summary) return std::unexpected(Error(ErrorCode::plan, "PLAN_SESSION_NOT_FOUND"));
  return find_session_workspace_dir(h, session_id);
}

// Turns an absent value into an explicit null instead of leaving the field unset. The shell can
// then tell "this resolution has no target mode" from a change that says nothing about target
// modes, such as the one enter sends.
template <typename T>
Tristate<T> given(const std::optional<T>& value) {
  return value ? Tristate<T>::of(*value) : Tristate<T>::null();
}

// Settles a proposal and reports the outcome twice, in the notification and in the answer, both
// built from the same PlanResolution.
Reply resolve(Call& call, ResolveParams&& p) {
  plans::Resolution in;
  in.request_id = std::move(p.proposal_id.value);
  in.session_id = std::move(p.session_id.value);
  in.turn_id = std::move(p.turn_id.value);
  in.tool_call_id = std::move(p.tool_call_id.value);
  in.action = std::move(p.action);
  in.expected_version = p.version;
  in.target_permission_mode = std::move(p.target_permission_mode);
  in.target_mode = std::move(p.target_mode);
  auto resolution = locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) -> Result<plans::PlanResolution> {
    // Only an approval needs the workspace, to verify the plan in it. Other actions skip the
    // lookup, so a proposal can still be turned down when its workspace can't be found.
    if (in.action == "approve") {
      auto workspace = resolve_plan_workspace(h, in.session_id);
      if (!workspace) return std::unexpected(workspace.error());
      in.workspace = std::move(*workspace);
    }
    return in_plan_family(plans::resolve_approval(h.db, in));
  });
  if (!resolution) return std::unexpected(resolution.error());
  auto& r = *resolution;
  // The state is derived from the status and not read back. "approved" ends planning and gives
  // "inactive"; another status returns the session to "planning", where a new plan can follow.
  const std::string state = r.status == "approved" ? "inactive" : "planning";
  PlansChanged change = change_of(r.approval.sessionId, state, r.approval.kind);
  change.proposalId = r.approval.id;
  change.proposal = r.approval;
  change.action = given(r.action);
  change.targetPermissionMode = given(r.targetPermissionMode);
  change.targetMode = given(r.targetMode);
  change.execution = given(r.execution);
  notify(call, std::move(change));
  // Moves the parts out of r, so it has to come after the change has copied them.
  return records::encode(records::PlanResolved{std::move(r.approval), state, std::move(r.action),
                                               std::move(r.targetPermissionMode), std::move(r.targetMode),
                                               std::move(r.execution), true});
}

// Interrupts the approvals a session is waiting on. With none waiting it still succeeds, with
// changed false, and the shell gets no notification.
Reply abort(Call& call, const AbortParams& p) {
  const std::string& session = *p.session_id;
  struct Aborted {
    bool changed = false;
    std::optional<std::string> kind;
  };
  auto aborted = locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) -> Result<Aborted> {
    auto changed = in_plan_family(plans::interrupt_pending_approvals(h.db, session));
    if (!changed) return std::unexpected(changed.error());
    // Nothing was interrupted, so there is nothing to announce, and the kind, which only the
    // notification uses, is not read.
    if (!*changed) return Aborted{};
    auto kind = in_plan_family(plans::get_session_plan_kind(h.db, session));
    if (!kind) return std::unexpected(kind.error());
    return Aborted{true, *kind};
  });
  if (!aborted) return std::unexpected(aborted.error());
  // The session goes back to planning: an abort ends the wait for approval, not the plan mode.
  if (aborted->changed) notify(call, change_of(session, "planning", aborted->kind));
  return records::encode(records::PlanAborted{true, aborted->changed});
}

// Reads the list, the state and the kind in one lock scope, so they describe the same moment. The
// answer is encoded before the lock is released.
Reply pending(Call& call, const ListParams& p) {
  const auto& session = p.session_id;
  return locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) -> Reply {
    auto list = in_plan_family(plans::repository::list_pending_approvals(h.db, session));
    if (!list) return std::unexpected(list.error());
    records::PendingPlans out{std::move(*list), std::nullopt, std::nullopt};
    // State and kind belong to a single session, so they are filled in only when one is named. A
    // request over all sessions answers with the list and leaves both empty.
    if (session) {
      auto state = in_plan_family(plans::get_plan_state(h.db, *session));
      if (!state) return std::unexpected(state.error());
      auto kind = in_plan_family(plans::get_session_plan_kind(h.db, *session));
      if (!kind) return std::unexpected(kind.error());
      out.state = std::move(*state);
      out.kind = std::move(*kind);
    }
    return records::encode(out);
  });
}

// Lists the executions that wait to be claimed; the optional session goes straight to the query as
// its filter.
Reply queued(Call& call, const ListParams& p) {
  return locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) -> Reply {
    auto list = in_plan_family(plans::repository::list_queued_executions(h.db, p.session_id));
    if (!list) return std::unexpected(list.error());
    return records::encode(records::QueuedExecutions{std::move(*list)});
  });
}

// The shared path of claim and finish. `op` gets the database under the lock and must return the
// changed execution, because the request names only the execution and the session to notify is
// taken from that record.
template <typename Op>
Reply execution_change(Call& call, Op op) {
  auto execution = locked(call, [&](state::HostState& h)
      REQUIRES(host_state_lock) { return in_plan_family(op(h.db)); });
  if (!execution) return std::unexpected(execution.error());
  // The state is "inactive" for claim and finish alike: the approval that led to an execution has
  // already ended planning, as resolve reports.
  PlansChanged change = change_of(execution->sessionId, "inactive", execution->kind);
  change.proposalId = execution->proposalId;
  // A copy again, since the answer moves the execution out afterwards.
  change.execution = Tristate<records::PlanExecution>::of(*execution);
  notify(call, std::move(change));
  return records::encode(records::ExecutionAnswer{std::move(*execution)});
}

// The lambda refers to p, which holds because execution_change runs it before returning and
// doesn't keep it.
Reply claim(Call& call, const ClaimParams& p) {
  return execution_change(call, [&](db::DbConnection& db) { return plans::claim_execution(db, *p.execution_id); });
}

// Status and error code go to the plan core unchecked; a refused status comes back as an error,
// and then no notification is sent.
Reply finish(Call& call, const FinishParams& p) {
  return execution_change(call, [&](db::DbConnection& db) {
    return plans::finish_execution(db, *p.execution_id, p.status, p.error_code);
  });
}

}  // namespace

// The handlers lock for themselves through locked() and notify(), so a new method under these
// rules must do the same before it touches the host state.
void register_plans_methods(MethodTable& table) {
  // Each runs its plan operations in a lock scope of its own and tells the shell after it.
  const MethodRules rules{.lock = Lock::not_taken};
  // A plan failure answers 1015 with its word; a storage failure under a plan step is
  // PLAN_INTERNAL, not INTERNAL.
  const auto P = [](std::string_view word) { return AnsweredCode(ErrorCode::plan, word); };
  table.add<EnterParams, records::PlanEntered>("plans.enter", rules, enter);
  table.answers("plans.enter", {ErrorCode::invalid_params, P("PLAN_INVALID_ARGUMENT"), P("PLAN_SESSION_NOT_FOUND"),
                                P("PLAN_ALREADY_ACTIVE"), P("PLAN_APPROVAL_STALE"), P("PLAN_INTERNAL")});
  table.add<SubmitParams, records::PlanSubmitted>("plans.submit", rules, submit);
  table.answers("plans.submit", {ErrorCode::invalid_params, P("PLAN_SESSION_NOT_FOUND"), P("PLAN_WORKSPACE_REQUIRED"),
                                 P("PLAN_INVALID_ARGUMENT"), P("PLAN_MARKDOWN_TOO_LARGE"), P("PLAN_NOT_ACTIVE"),
                                 P("PLAN_KIND_MISMATCH"), P("PLAN_APPROVAL_STALE"), P("PLAN_ALREADY_PENDING"),
                                 P("PLAN_ARTIFACT_PATH_UNSAFE"), P("PLAN_ARTIFACT_WRITE_FAILED"),
                                 P("PLAN_ARTIFACT_COLLISION_LIMIT"), P("PLAN_NOT_FOUND"), P("PLAN_INTERNAL")});
  table.add<ResolveParams, records::PlanResolved>("plans.resolve", rules, resolve);
  table.answers("plans.resolve", {ErrorCode::invalid_params, P("PLAN_SESSION_NOT_FOUND"), P("PLAN_NOT_FOUND"),
                                  P("PLAN_APPROVAL_STALE"), P("PLAN_INVALID_ACTION"), P("PLAN_APPROVAL_TIMEOUT"),
                                  P("PLAN_PERMISSION_MODE_REQUIRED"), P("PLAN_PERMISSION_MODE_INVALID"),
                                  P("PLAN_TARGET_MODE_INVALID"), P("PLAN_APPROVAL_CONFLICT"),
                                  P("PLAN_WORKSPACE_REQUIRED"), P("PLAN_ARTIFACT_NOT_READY"),
                                  P("PLAN_ARTIFACT_PATH_UNSAFE"), P("PLAN_ARTIFACT_HASH_MISMATCH"),
                                  P("PLAN_EXECUTION_ACTIVE"), P("PLAN_NOT_ACTIVE"), P("PLAN_INTERNAL")});
  table.add<AbortParams, records::PlanAborted>("plans.abort", rules, abort);
  table.answers("plans.abort", {P("PLAN_SESSION_NOT_FOUND"), P("PLAN_INTERNAL")});
  table.add<ListParams, records::PendingPlans>("plans.pending", rules, pending);
  table.answers("plans.pending", {P("PLAN_SESSION_NOT_FOUND"), P("PLAN_INTERNAL")});
  table.add<ListParams, records::QueuedExecutions>("plans.queuedExecutions", rules, queued);
  table.answers("plans.queuedExecutions", {P("PLAN_INTERNAL")});
  table.add<ClaimParams, records::ExecutionAnswer>("plans.claimExecution", rules, claim);
  table.answers("plans.claimExecution", {P("PLAN_EXECUTION_NOT_FOUND"), P("PLAN_EXECUTION_STALE"),
                                         P("PLAN_NOT_FOUND"), P("PLAN_INTERNAL")});
  table.add<FinishParams, records::ExecutionAnswer>("plans.finishExecution", rules, finish);
  table.answers("plans.finishExecution", {P("PLAN_EXECUTION_STATUS_INVALID"), P("PLAN_EXECUTION_NOT_FOUND"),
                                          P("PLAN_EXECUTION_CONFLICT"), P("PLAN_EXECUTION_STALE"),
                                          P("PLAN_NOT_FOUND"), P("PLAN_INTERNAL")});
  // Catches names under "plans." that have no handler of their own. A call to "plans.foo" fails
  // with "method not found: plans.foo", and its params are not decoded first.
  table.add_prefix("plans.", rules, [](Call& call, const RawParams&) -> Reply {
    return std::unexpected(Error::method_not_found("method not found: " + call.method));
  });
  table.answers("plans.", {ErrorCode::method_not_found});
}

}  // namespace host::rpc::plans_rpc
