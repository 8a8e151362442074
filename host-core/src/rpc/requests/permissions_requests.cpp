/*
 * Settles waiting permission requests, works out in advance how a tool call would be judged, shows
 * and clears the tool grants of a session, and appends audit entries. Each params struct has a
 * RecordTraits specialization that maps its JSON keys, and the registration at the end ties the
 * struct to a handler and an answer record. The handlers reach the host state through call.host()
 * and take no lock of their own. Grants sit in memory in session_tool_grants, which evaluate and
 * list_grants read and clear_grants erases from, while the session mode and the audit entries go
 * through host.db.
 */
#include "rpc/requests/permissions_requests.hpp"

#include "core/records/ok_answer.hpp"
#include "core/records/permission_answers.hpp"
#include "stores/audit/audit.hpp"
#include "stores/notifications/notifications.hpp"
#include "rpc/pipeline/execution_target.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/pipeline/permission_mode.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "rpc/pipeline/tool_path_policy.hpp"
#include "stores/scratch/scratch.hpp"
#include "domain/sessions/rows.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/permissions/policy.hpp"

namespace host::rpc::permissions_rpc {
namespace {

using Json = nlohmann::json;

// Works on a copy, so the caller's const error keeps its own code and text.
Error internal_of(const Error& e) { return Error(e).as_internal(); }

// The decision stays text because resolve needs it twice: mapped to the enum for the waiting call,
// and word for word in the attention item.
struct ResolveParams {
  std::string request_id;
  std::string decision;
};

struct SessionParams {
  std::optional<std::string> session_id;
};

struct EvaluateParams {
  std::string session_id;
  std::string tool_name;
  std::optional<std::string> declared_risk;
  TextItems plan_safe_actions;
  Json args;
};

struct AuditAppendParams {
  std::string kind;
  std::optional<std::string> session_id;
  Json payload;
};

}  // namespace
}  // namespace host::rpc::permissions_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::permissions_rpc::ResolveParams> {
  using R = rpc::permissions_rpc::ResolveParams;
  static constexpr std::string_view name = "ResolveParams";
  // A request that leaves out the decision counts as "deny", so an incomplete request grants
  // nothing.
  static inline const auto fields = std::tuple{
      required("requestId", &R::request_id),
      defaulted("decision", &R::decision, std::string("deny")),
  };
};

template <>
struct RecordTraits<rpc::permissions_rpc::SessionParams> {
  using R = rpc::permissions_rpc::SessionParams;
  static constexpr std::string_view name = "SessionParams";
  static inline const auto fields = std::tuple{optional("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<rpc::permissions_rpc::EvaluateParams> {
  using R = rpc::permissions_rpc::EvaluateParams;
  static constexpr std::string_view name = "EvaluateParams";
  // No key is required, so decoding accepts a request without a session or tool; evaluate then
  // rejects a session it can't find.
  static inline const auto fields = std::tuple{
      defaulted("sessionId", &R::session_id, std::string()),
      defaulted("toolName", &R::tool_name, std::string()),
      optional("declaredRisk", &R::declared_risk),
      optional("planSafeActions", &R::plan_safe_actions),
      defaulted("args", &R::args, nlohmann::json::object()),
  };
};

template <>
struct RecordTraits<rpc::permissions_rpc::AuditAppendParams> {
  using R = rpc::permissions_rpc::AuditAppendParams;
  static constexpr std::string_view name = "AuditAppendParams";
  static inline const auto fields = std::tuple{
      defaulted("kind", &R::kind, std::string("custom")),
      optional("sessionId", &R::session_id),
      defaulted("payload", &R::payload, nlohmann::json::object()),
  };
};

}  // namespace host::records

namespace host::rpc::permissions_rpc {
namespace {

// Delivers the decision first and settles the attention item second, so an item is not marked
// resolved for a decision that failed to arrive.
Reply resolve(Call& call, const ResolveParams& params) {
  const std::optional<std::string> request_id = params.request_id;
  const std::string& decision_text = params.decision;
  // Starts from deny, and just two exact words change it. "allow-session" gives allow_session,
  // while "allow" or "Allow-Once" matches neither line and stays deny.
  tools::PermissionDecision decision = tools::PermissionDecision::deny;
  if (decision_text == "allow-once") decision = tools::PermissionDecision::allow_once;
  if (decision_text == "allow-session") decision = tools::PermissionDecision::allow_session;
  state::HostState& host = call.host();
  // The delivery reports its failure as a word. NOT_FOUND becomes the typed not_found error that
  // the method declares; another word travels on unchanged under internal_coded.
  if (auto delivered = state::resolve_permission_request(host, *request_id, decision); !delivered) {
    if (delivered.error() == "NOT_FOUND") return std::unexpected(Error::not_found("NOT_FOUND"));
    return std::unexpected(Error(ErrorCode::internal_coded, delivered.error()));
  }
  // Best effort: the decision has reached the call whatever happens to the attention item.
  (void)notifications::resolve_attention(host.db, "permission.pending", *request_id, Json{{"decision", decision_text}},
                                         "resolved");
  return records::encode(records::OkAnswer{});
}

Reply pending(Call& call, const SessionParams& params) {
  return Json{{"requests", tools::list_pending_permissions(call.host().pending_permissions, params.session_id)}};
}

// Gathers the facts the policy needs (session mode, permission mode, path, grants) and stops at
// the first one that fails. The answer holds the decision, the risk and whether the path lies
// outside, and no decision is delivered to a waiting call here.
Reply evaluate(Call& call, const EvaluateParams& params) {
  const std::string& session_id = params.session_id;
  const std::string& tool_name = params.tool_name;
  const std::optional<std::string>& declared_risk = params.declared_risk;
  std::optional<std::vector<std::string>> plan_safe;
  // An empty list is treated like an absent one: plan_safe stays nullopt, so the policy is never
  // handed a list without entries.
  if (!params.plan_safe_actions.items.empty()) plan_safe = params.plan_safe_actions.items;
  state::HostState& host = call.host();
  auto mode = sessions::get_session_mode(host.db, session_id);
  // Two layers: the outer one fails when the read fails, the inner one is empty when there is no
  // such session. Both must be ruled out before **mode is used below.
  if (!mode) return std::unexpected(internal_of(mode.error()));
  if (!*mode) return std::unexpected(Error::session_not_found("session not found"));
  auto permission_mode = effective_permission_mode(host, session_id);
  if (!permission_mode) return std::unexpected(permission_mode.error());
  const Json& args = params.args;
  auto folder = resolve_call_path(host, session_id, args);
  if (!folder) return std::unexpected(folder.error());
  const auto scratch = scratch::session_scratch_dir(host.data_dir, session_id);
  auto execution = require_session_execution(host, session_id);
  if (!execution) return std::unexpected(execution.error());
  const tools::ToolEntry& tool = tools::find_tool(tool_name);
  // The kind of session picks the path check. One with an execution target goes by the folder
  // alone; otherwise the data and scratch directories also count.
  const bool outside = *execution ? read_file_tool_path(*folder, tool, args)
                                  : check_file_tool_path(host.data_dir, *folder, scratch, tool, args);
  std::optional<std::string> decision;
  // A memory tool skips the policy unless the session is in a plan or goal mode. In another mode
  // it gets allow_once even with no grants, and its risk and path result are still reported.
  if (tool.kind == tools::ToolKind::memory && !tools::is_plan_or_goal(**mode)) {
    decision = std::string(tools::decision_text(tools::PermissionDecision::allow_once));
  } else {
    const auto grants = host.session_tool_grants.find(session_id);
    // Holds pointers to a grants entry and to locals of this call, so it must be used before the
    // grants map changes and must not outlive the handler.
    tools::PermissionInput in{session_id,
                              tool_name,
                              **mode,
                              *permission_mode,
                              grants == host.session_tool_grants.end() ? nullptr : &grants->second,
                              &declared_risk,
                              &plan_safe,
                              outside};
    // The policy may give no decision. The field then stays empty in the answer, which is
    // different from a deny.
    if (auto d = tools::evaluate_tool_permission(tool, in)) decision = std::string(tools::decision_text(*d));
  }
  return records::encode(records::PermissionEvaluation{
      decision, std::string(tools::risk_text(tools::classify_tool_risk(tool, declared_risk))), outside});
}

// A session without an entry is no error: it answers with the grants of a fresh record.
Reply list_grants(Call& call, const SessionParams& params) {
  const auto& grants = call.host().session_tool_grants;
  auto it = grants.find(params.session_id.value_or(""));
  records::SessionGrantsAnswer answer;
  if (it != grants.end()) answer.grants = it->second;
  return records::encode(answer);
}

// Erasing a session that has no entry does nothing, so the request can be repeated and still
// answers ok.
Reply clear_grants(Call& call, const SessionParams& params) {
  call.host().session_tool_grants.erase(params.session_id.value_or(""));
  return records::encode(records::OkAnswer{});
}

Reply audit_append(Call& call, const AuditAppendParams& params) {
  if (auto st = audit::append_audit_entry(call.host().db, params.kind, params.session_id, params.payload); !st)
    return std::unexpected(internal_of(st.error()));
  return records::encode(records::OkAnswer{});
}

}  // namespace

// Each add is paired with an answers call under the same method name that declares its error
// codes. Change both together when a handler gains or loses a failure.
void register_permission_methods(MethodTable& table) {
  table.add<ResolveParams, records::OkAnswer>("permissions.resolve", {}, resolve);
  // A request id that is no longer waiting is the only failure the delivery gives.
  table.answers("permissions.resolve", {ErrorCode::not_found});
  table.add<SessionParams, records::PendingPermissionsAnswer>("permissions.pending", {}, pending);
  table.answers("permissions.pending", {});
  table.add<EvaluateParams, records::PermissionEvaluation>("permissions.evaluate", {}, evaluate);
  table.answers("permissions.evaluate", {ErrorCode::session_not_found});
  table.add<SessionParams, records::SessionGrantsAnswer>("permissions.listSessionGrants", {}, list_grants);
  table.answers("permissions.listSessionGrants", {});
  table.add<SessionParams, records::OkAnswer>("permissions.clearSessionGrants", {}, clear_grants);
  table.answers("permissions.clearSessionGrants", {});
  table.add<AuditAppendParams, records::OkAnswer>("audit.append", {}, audit_append);
  table.answers("audit.append", {});
}

}  // namespace host::rpc::permissions_rpc
