/*
 * Serves the "plans." methods: entering plan mode, submitting and resolving a proposal, aborting,
 * listing, and claiming or finishing an execution. A handler checks its parameters first, then
 * does its database work in one `locked` scope, and the ones that change something send
 * plans.changed before they reply. That notification is sent after the scope has closed, because
 * notify takes the state lock again to read the session's mode. Failures of the plan calls are
 * moved to the plan error code; parameter and lock errors keep their own.
 */
#include "rpc/plans_rpc.hpp"

#include "base/utf8.hpp"
#include "plans/approval.hpp"
#include "plans/execution.hpp"
#include "plans/repository/repository.hpp"
#include "rpc/lines.hpp"
#include "rpc/params.hpp"
#include "rpc/session_lookups.hpp"
#include "sessions/rows.hpp"

namespace host::rpc::plans_rpc {
namespace {

using Json = nlohmann::json;
using records::serialize_plan_approval;
using records::serialize_plan_execution;

// Every failure of the plan core answers in the plan family, a database failure included.
Error plan_error(Error e) {
  // Only the code is replaced; the message and the rest of the error go on unchanged.
  e.code = ErrorCode::plan;
  return e;
}
template <typename T>
Result<T> in_plan_family(Result<T> r) {
  if (!r) return std::unexpected(plan_error(std::move(r.error())));
  return r;
}
Status in_plan_family(Status r) {
  if (!r) return std::unexpected(plan_error(std::move(r.error())));
  return r;
}

// For values that name something: absent, not a string and blank all give the same
// missing-parameter error. The trim serves the test only, so " a1 " is returned with its spaces.
Result<std::string> id_param(const Json& p, std::string_view name) {
  const Json* v = member(p, name);
  if (!v || !v->is_string() || base::trim(v->get_ref<const std::string&>()).empty())
    return std::unexpected(missing(name));
  return v->get<std::string>();
}

// Unlike id_param, this lets an empty string through, so a title, markdown or question of ""
// counts as given.
Result<std::string> string_param(const Json& p, std::string_view name) {
  const Json* v = member(p, name);
  if (!v || !v->is_string()) return std::unexpected(missing(name));
  return v->get<std::string>();
}

Result<std::string> kind_param(const Json& p) {
  const Json* v = member(p, "kind");
  // A kind that is absent or not a string, such as 5, falls back to "plan". A string must match
  // exactly, so "" and "Plan" are refused.
  if (!v || !v->is_string()) return std::string("plan");
  const auto& text = v->get_ref<const std::string&>();
  if (text != "plan" && text != "goal") return std::unexpected(Error::invalid_params("kind must be 'plan' or 'goal'"));
  return text;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The session's mode in a lock scope of its own; null when the session is gone or unreadable.
Json read_session_mode(Call& call, const std::string& session_id) {
  auto guard = call.ctx.lock_state();
  if (!guard) return nullptr;
  auto mode = sessions::get_session_mode((*guard)->db, session_id);
  // Two layers: the first test is for a failed read, the second for a session that has no row or
  // mode to give.
  if (!mode || !*mode) return nullptr;
  return **mode;
}

// Call it only outside `locked`, because read_session_mode asks for the same lock. `params` must
// be an object; it gets the session id and the mode as it stands after the change.
void notify(Call& call, const std::string& session_id, Json params) {
  params["sessionId"] = session_id;
  params["sessionMode"] = read_session_mode(call, session_id);
  send_notification(call.ctx.outbound, "plans.changed", params);
}

// Runs `work` on the locked database.
template <typename F>
auto locked(Call& call, F work) -> decltype(work(std::declval<state::HostState&>())) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return work(**guard);
}

Reply enter(Call& call, const Json& p) {
  auto session = id_param(p, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto turn = id_param(p, "turnId");
  if (!turn) return std::unexpected(turn.error());
  auto tool = id_param(p, "toolCallId");
  if (!tool) return std::unexpected(tool.error());
  auto kind = kind_param(p);
  if (!kind) return std::unexpected(kind.error());
  // The change and the read of the new state share one lock scope, so no other holder of the lock
  // can alter the session in between.
  auto state = locked(call, [&](state::HostState& h) -> Result<std::string> {
    if (auto st = in_plan_family(plans::enter_plan_mode(h.db, *session, *turn, *tool, *kind)); !st)
      return std::unexpected(st.error());
    return in_plan_family(plans::get_plan_state(h.db, *session));
  });
  if (!state) return std::unexpected(state.error());
  notify(call, *session, Json{{"state", *state}, {"kind", *kind}});
  return Json{{"ok", true}, {"state", *state}, {"kind", *kind}};
}

Reply submit(Call& call, const Json& p) {
  plans::Submission in;
  // Pairs each parameter with its place in `in` and with its check. They are read in this order
  // and the first bad one answers: with both sessionId and title missing, the error names
  // sessionId.
  const struct {
    const char* name;
    std::string* out;
    bool is_id;
  } fields[] = {{"sessionId", &in.session_id, true}, {"title", &in.title, false},
                {"markdown", &in.markdown, false},   {"question", &in.question, false},
                {"turnId", &in.turn_id, true},       {"toolCallId", &in.tool_call_id, true}};
  for (const auto& [name, out, is_id] : fields) {
    auto v = is_id ? id_param(p, name) : string_param(p, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto kind = kind_param(p);
  if (!kind) return std::unexpected(kind.error());
  in.kind = *kind;
  auto approval = locked(call, [&](state::HostState& h) -> Result<records::PlanApproval> {
    // The workspace is looked up under the same lock as the submission. Its error is returned as
    // it is, not moved to the plan code.
    auto workspace = require_plan_workspace_dir(h, in.session_id);
    if (!workspace) return std::unexpected(workspace.error());
    in.workspace = std::move(*workspace);
    return in_plan_family(plans::submit_plan(h.db, in));
  });
  if (!approval) return std::unexpected(approval.error());
  // Serialized once: the notification takes a copy, and the reply then moves the original out. The
  // reply says "pending" where the notification says "awaiting_approval".
  Json proposal = serialize_plan_approval(*approval);
  notify(call, in.session_id,
         Json{{"state", "awaiting_approval"}, {"kind", approval->kind}, {"proposalId", approval->id}, {"proposal", proposal}});
  return Json{{"status", "pending"}, {"proposal", std::move(proposal)}};
}

// The workspace an approval is verified in: none for a session without a local one.
Result<std::optional<std::string>> resolve_plan_workspace(state::HostState& h, const std::string& session_id) {
  auto summary = sessions::get_session_summary(h.db, session_id);
  // A failed read is an internal error, while a session that doesn't exist is a plan error with a
  // message of its own. Without this check an unknown session would look like one that has no
  // workspace.
  if (!summary) return std::unexpected(Error::internal(summary.error().message));
  if (!*summary) return std::unexpected(Error(ErrorCode::plan, "PLAN_SESSION_NOT_FOUND"));
  return find_session_workspace_dir(h, session_id);
}

Reply resolve(Call& call, const Json& p) {
  plans::Resolution in;
  const std::pair<const char*, std::string*> ids[] = {
      {"proposalId", &in.request_id}, {"sessionId", &in.session_id}, {"turnId", &in.turn_id},
      {"toolCallId", &in.tool_call_id}};
  for (const auto& [name, out] : ids) {
    auto v = id_param(p, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  const Json* action = member(p, "action");
  // A missing or non-string action becomes an empty string here, and resolve_approval receives it
  // like any other value.
  in.action = action && action->is_string() ? action->get<std::string>() : std::string();
  in.expected_version = json_as_i64(member(p, "version"));
  in.target_permission_mode = clone_optional_text(p, "targetPermissionMode");
  in.target_mode = clone_optional_text(p, "targetMode");
  auto resolution = locked(call, [&](state::HostState& h) -> Result<plans::PlanResolution> {
    // Only an approval needs the workspace. For other actions the lookup is skipped, so a missing
    // session isn't reported by this step.
    if (in.action == "approve") {
      auto workspace = resolve_plan_workspace(h, in.session_id);
      if (!workspace) return std::unexpected(workspace.error());
      in.workspace = std::move(*workspace);
    }
    return in_plan_family(plans::resolve_approval(h.db, in));
  });
  if (!resolution) return std::unexpected(resolution.error());
  const auto& r = *resolution;
  Json body{{"proposal", serialize_plan_approval(r.approval)},
            {"state", r.status == "approved" ? "inactive" : "planning"},
            {"action", or_null(r.action)},
            {"targetPermissionMode", or_null(r.targetPermissionMode)},
            {"targetMode", or_null(r.targetMode)},
            {"execution", r.execution ? serialize_plan_execution(*r.execution) : Json(nullptr)}};
  // Copied before ok is added, so the notification carries the shared fields plus kind and
  // proposalId, and only the reply has ok.
  Json changed = body;
  changed["kind"] = r.approval.kind;
  changed["proposalId"] = r.approval.id;
  // The session id comes from the stored approval, not from the request.
  notify(call, r.approval.sessionId, std::move(changed));
  body["ok"] = true;
  return body;
}

Reply abort(Call& call, const Json& p) {
  auto session = id_param(p, "sessionId");
  if (!session) return std::unexpected(session.error());
  struct Aborted {
    bool changed = false;
    std::optional<std::string> kind;
  };
  auto aborted = locked(call, [&](state::HostState& h) -> Result<Aborted> {
    auto changed = in_plan_family(plans::interrupt_pending_approvals(h.db, *session));
    if (!changed) return std::unexpected(changed.error());
    // Nothing was waiting for approval: the reply is still ok, with changed false, and no
    // notification is sent.
    if (!*changed) return Aborted{};
    // Read in the same scope as the interruption, so the kind belongs to the session as this call
    // left it.
    auto kind = in_plan_family(plans::get_session_plan_kind(h.db, *session));
    if (!kind) return std::unexpected(kind.error());
    return Aborted{true, *kind};
  });
  if (!aborted) return std::unexpected(aborted.error());
  if (aborted->changed) notify(call, *session, Json{{"state", "planning"}, {"kind", or_null(aborted->kind)}});
  return Json{{"ok", true}, {"changed", aborted->changed}};
}

Reply pending(Call& call, const Json& p) {
  const auto session = clone_optional_text(p, "sessionId");
  return locked(call, [&](state::HostState& h) -> Reply {
    auto list = in_plan_family(plans::repository::list_pending_approvals(h.db, session));
    if (!list) return std::unexpected(list.error());
    Json plans = Json::array();
    for (const auto& a : *list) plans.push_back(serialize_plan_approval(a));
    // State and kind describe one session, so they stay null when the request names none. With a
    // sessionId they are read under the same lock as the list and agree with it.
    Json out{{"plans", std::move(plans)}, {"state", nullptr}, {"kind", nullptr}};
    if (session) {
      auto state = in_plan_family(plans::get_plan_state(h.db, *session));
      if (!state) return std::unexpected(state.error());
      auto kind = in_plan_family(plans::get_session_plan_kind(h.db, *session));
      if (!kind) return std::unexpected(kind.error());
      out["state"] = *state;
      out["kind"] = or_null(*kind);
    }
    return out;
  });
}

Reply queued(Call& call, const Json& p) {
  // The session is optional and goes to the query as given, empty when the request has no
  // sessionId.
  const auto session = clone_optional_text(p, "sessionId");
  return locked(call, [&](state::HostState& h) -> Reply {
    auto list = in_plan_family(plans::repository::list_queued_executions(h.db, session));
    if (!list) return std::unexpected(list.error());
    Json executions = Json::array();
    for (const auto& e : *list) executions.push_back(serialize_plan_execution(e));
    return Json{{"executions", std::move(executions)}};
  });
}

// Shared by claim and finish. `op` gets the locked database and returns the changed execution,
// whose own sessionId addresses the notification, as these requests carry only an executionId.
template <typename Op>
Reply execution_change(Call& call, Op op) {
  auto execution = locked(call, [&](state::HostState& h) { return in_plan_family(op(h.db)); });
  if (!execution) return std::unexpected(execution.error());
  // Copied into the notification and then moved into the reply, so both show the same execution.
  Json view = serialize_plan_execution(*execution);
  notify(call, execution->sessionId,
         Json{{"state", "inactive"}, {"kind", execution->kind}, {"proposalId", execution->proposalId}, {"execution", view}});
  return Json{{"execution", std::move(view)}};
}

Reply claim(Call& call, const Json& p) {
  auto id = id_param(p, "executionId");
  if (!id) return std::unexpected(id.error());
  return execution_change(call, [&](db::DbConnection& db) { return plans::claim_execution(db, *id); });
}

Reply finish(Call& call, const Json& p) {
  auto id = id_param(p, "executionId");
  if (!id) return std::unexpected(id.error());
  // Any string passes here, an empty one included; finish_execution gets it unchanged.
  auto status = string_param(p, "status");
  if (!status) return std::unexpected(status.error());
  const auto error_code = clone_optional_text(p, "errorCode");
  return execution_change(call, [&](db::DbConnection& db) { return plans::finish_execution(db, *id, *status, error_code); });
}

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "plans.enter") return enter(call, p);
  if (m == "plans.submit") return submit(call, p);
  if (m == "plans.resolve") return resolve(call, p);
  if (m == "plans.abort") return abort(call, p);
  if (m == "plans.pending") return pending(call, p);
  if (m == "plans.queuedExecutions") return queued(call, p);
  if (m == "plans.claimExecution") return claim(call, p);
  if (m == "plans.finishExecution") return finish(call, p);
  // The whole prefix is routed here, so an unknown name such as "plans.foo" has to be refused at
  // this point.
  return std::unexpected(Error::method_not_found("method not found: " + m));
}

}  // namespace

void register_plans_methods(MethodTable& table) {
  // Registered without the lock because the handlers take it themselves, and notify takes it a
  // second time after the work.
  table.add_prefix("plans.", {.lock = Lock::not_taken}, [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::plans_rpc
