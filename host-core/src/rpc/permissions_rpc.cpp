/*
 * Delivers decisions to waiting permission requests, lists and clears session grants, appends
 * audit entries, and reports what the policy says of a tool call. evaluate has the longest path:
 * it gathers the session's mode, permission mode, folder and grants before asking the policy, and
 * returns at the first lookup that fails. The handlers share the host state through call.host()
 * and take no lock themselves.
 */
#include "rpc/permissions_rpc.hpp"

#include "audit/audit.hpp"
#include "notifications/notifications.hpp"
#include "rpc/execution_target.hpp"
#include "rpc/params.hpp"
#include "rpc/session_lookups.hpp"
#include "rpc/tool_path_policy.hpp"
#include "scratch/scratch.hpp"
#include "sessions/rows.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/permissions/policy.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

// Carries over the message only; the original error code is dropped.
Error internal_of(const Error& e) { return Error::internal(e.message); }

std::string text_or_empty(const Json& params, std::string_view name) {
  return clone_optional_text(params, name).value_or("");
}

Reply resolve(Call& call, const Json& params) {
  const std::optional<std::string> request_id = clone_optional_text(params, "requestId");
  if (!request_id) return std::unexpected(missing("requestId"));
  const std::optional<std::string> sent = clone_optional_text(params, "decision");
  // Only the two exact words tested below allow anything. A missing decision, or one such as
  // "allow", leaves the starting value deny.
  const std::string decision_text = sent.value_or("deny");
  tools::PermissionDecision decision = tools::PermissionDecision::deny;
  if (decision_text == "allow-once") decision = tools::PermissionDecision::allow_once;
  if (decision_text == "allow-session") decision = tools::PermissionDecision::allow_session;
  state::HostState& host = call.host();
  // Delivery comes first and its failure ends the request, so the attention item is resolved only
  // for a decision that was delivered. The error is a code string: NOT_FOUND gets its own kind of
  // error, and any other is passed on as the text of a coded internal error.
  if (auto delivered = state::resolve_permission_request(host, *request_id, decision); !delivered) {
    if (delivered.error() == "NOT_FOUND") return std::unexpected(Error::not_found("NOT_FOUND"));
    return std::unexpected(Error(ErrorCode::internal_coded, delivered.error()));
  }
  // Best effort: the decision has reached the call whatever happens to the attention item.
  (void)notifications::resolve_attention(host.db, "permission.pending", *request_id, Json{{"decision", decision_text}},
                                         "resolved");
  return Json{{"ok", true}};
}

Reply pending(Call& call, const Json& params) {
  return Json{{"requests", tools::list_pending_permissions(call.host().pending_permissions,
                                                           clone_optional_text(params, "sessionId"))}};
}

// Answers with the policy's view of a call; this handler neither delivers a decision nor adds a
// grant.
Reply evaluate(Call& call, const Json& params) {
  const std::string session_id = text_or_empty(params, "sessionId");
  const std::string tool_name = text_or_empty(params, "toolName");
  const std::optional<std::string> declared_risk = clone_optional_text(params, "declaredRisk");
  // Stays unset unless at least one string is found: ["a", 3] gives a list holding "a", while []
  // and [3] give no list. The policy thus never receives an empty one.
  std::optional<std::vector<std::string>> plan_safe;
  if (const Json* list = member(params, "planSafeActions"); list && list->is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : *list)
      if (item.is_string()) texts.push_back(item.get<std::string>());
    if (!texts.empty()) plan_safe = std::move(texts);
  }
  state::HostState& host = call.host();
  // Two layers again: an outer error is a failed read, an empty inner value means there is no such
  // session. Testing both here lets the policy input below use **mode.
  auto mode = sessions::get_session_mode(host.db, session_id);
  if (!mode) return std::unexpected(internal_of(mode.error()));
  if (!*mode) return std::unexpected(Error::session_not_found("session not found"));
  auto permission_mode = effective_permission_mode(host, session_id);
  if (!permission_mode) return std::unexpected(permission_mode.error());
  const Json* given = member(params, "args");
  const Json args = given ? *given : Json::object();
  // The arguments take part in the choice, so the folder belongs to this call and not just to the
  // session.
  auto folder = resolve_call_path(host, session_id, args);
  if (!folder) return std::unexpected(folder.error());
  const auto scratch = scratch::session_scratch_dir(host.data_dir, session_id);
  auto execution = require_session_execution(host, session_id);
  if (!execution) return std::unexpected(execution.error());
  // The result is used twice, as policy input and as externalPathPermission in the answer. The
  // session's execution picks the check: when it is set, read_file_tool_path decides from the
  // folder, tool and arguments; otherwise check_file_tool_path also gets the data and scratch
  // folders.
  const bool outside = *execution ? read_file_tool_path(*folder, tool_name, args)
                                  : check_file_tool_path(host.data_dir, *folder, scratch, tool_name, args);
  Json decision = nullptr;
  // Memory tools skip the policy except in the modes is_plan_or_goal names, where they go through
  // it like other tools. Their risk and path result are reported either way.
  if (tools::find_tool(tool_name).kind == tools::ToolKind::memory && !tools::is_plan_or_goal(**mode)) {
    decision = tools::decision_text(tools::PermissionDecision::allow_once);
  } else {
    // find adds no entry for a session without grants; such a session is passed to the policy as a
    // null pointer.
    const auto grants = host.session_tool_grants.find(session_id);
    // Holds pointers to locals and to the map's own entry, so it must not outlive this block. The
    // values are given by position and must follow the field order of PermissionInput.
    tools::PermissionInput in{session_id,
                              tool_name,
                              **mode,
                              *permission_mode,
                              grants == host.session_tool_grants.end() ? nullptr : &grants->second,
                              &declared_risk,
                              &plan_safe,
                              outside};
    // With no answer from the policy the decision stays null, which the caller must tell apart
    // from a deny text.
    if (auto d = tools::evaluate_tool_permission(in)) decision = tools::decision_text(*d);
  }
  return Json{{"decision", decision},
              {"risk", tools::risk_text(tools::classify_tool_risk(tool_name, declared_risk))},
              {"externalPathPermission", outside}};
}

Reply list_grants(Call& call, const Json& params) {
  const auto& grants = call.host().session_tool_grants;
  // A session without an entry gives an empty list, not an error.
  auto it = grants.find(text_or_empty(params, "sessionId"));
  Json list = Json::array();
  if (it != grants.end())
    for (const auto& g : it->second) list.push_back(g);
  return Json{{"grants", std::move(list)}};
}

Reply clear_grants(Call& call, const Json& params) {
  // Erasing an absent key does nothing, so the answer is the same whether or not the session had
  // grants.
  call.host().session_tool_grants.erase(text_or_empty(params, "sessionId"));
  return Json{{"ok", true}};
}

Reply audit_append(Call& call, const Json& params) {
  // An entry without a kind is filed as custom, and a missing sessionId stays absent, so an entry
  // need not name a session. Unlike the attention update in resolve, a failed append is reported.
  const std::string kind = clone_optional_text(params, "kind").value_or("custom");
  const std::optional<std::string> session_id = clone_optional_text(params, "sessionId");
  const Json* given = member(params, "payload");
  const Json payload = given ? *given : Json::object();
  if (auto st = audit::append_audit_entry(call.host().db, kind, session_id, payload); !st)
    return std::unexpected(internal_of(st.error()));
  return Json{{"ok", true}};
}

}  // namespace

// Only a failed read gives an error; the choice of mode is left to the overload below, which
// cannot fail.
Result<std::string> effective_permission_mode(state::HostState& host, const std::string& session_id) {
  auto stored = sessions::get_permission_mode(host.db, session_id);
  if (!stored) return std::unexpected(internal_of(stored.error()));
  return effective_permission_mode(host, std::move(*stored));
}

// The settings are read only when the session has no mode of its own. A stored "inherit" is
// dropped to no value, and the settings' default then goes through permission_mode_or_ask.
std::string effective_permission_mode(state::HostState& host, std::optional<std::string> stored) {
  if (auto mode = drop_inherit_permission_mode(std::move(stored))) return *mode;
  return permission_mode_or_ask(default_permission_mode_from_settings(host.db));
}

void register_permission_methods(MethodTable& table) {
  // The empty rules leave the lock setting at its default, where the notification methods ask for
  // Lock::not_taken; the handlers here use call.host() without calling lock_state.
  auto add = [&](const char* name, Reply (*arm)(Call&, const Json&)) {
    table.add<RawParams>(name, {}, [arm](Call& call, const RawParams& p) { return arm(call, p.value); });
  };
  add("permissions.resolve", resolve);
  add("permissions.pending", pending);
  add("permissions.evaluate", evaluate);
  add("permissions.listSessionGrants", list_grants);
  add("permissions.clearSessionGrants", clear_grants);
  add("audit.append", audit_append);
}

}  // namespace host::rpc
