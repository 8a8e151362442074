/*
 * Serves the agents.* requests through one handler that branches on the method name. Parameters
 * are read before the state lock is taken, so bad input fails without waiting for it. The work
 * then runs inside locked, which holds the guard during the call, and answer shapes the result as
 * JSON or passes the error on. The lambdas can capture locals by reference because locked runs
 * them before it returns.
 */
#include "rpc/agents_rpc.hpp"

#include "agent_capabilities/levels.hpp"
#include "rpc/capability_calls.hpp"
#include "rpc/params.hpp"
#include "rpc/request_params.hpp"
#include "subagents/subagents.hpp"

namespace host::rpc::agents_rpc {
namespace {

using Json = nlohmann::json;
using State = agent_capabilities::CapabilityState;

Json list_of(const std::vector<records::UserSubagent>& subagents) {
  Json list = Json::array();
  for (const auto& s : subagents) list.push_back(records::serialize_user_subagent(s));
  return list;
}

// An id that matches nothing is answered with a null subagent, not an error.
Json subagent_or_null(const std::optional<records::UserSubagent>& s) {
  return Json{{"subagent", s ? records::serialize_user_subagent(*s) : Json(nullptr)}};
}

// Only a literal true enables. An absent member, 1 or "true" all count as false, so such a request
// disables.
bool enabled_flag(const Json& params) {
  const Json* v = member(params, "enabled");
  return v && v->is_boolean() && v->get<bool>();
}

using capability_calls::answer;
using capability_calls::locked;

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "agents.list" || m == "agents.active") {
    const bool active = m == "agents.active";
    return locked(call, [&](State& st) {
      return answer(subagents::list_subagents(st), [&](std::vector<records::UserSubagent>& all) {
        // Filters the list in place before it is encoded; answer owns the vector, so stored
        // subagents are not affected.
        if (active) std::erase_if(all, [](const auto& s) { return !s.enabled; });
        return Json{{"subagents", list_of(all)}};
      });
    });
  }
  if (m == "agents.disabledBuiltins") {
    return locked(call, [](State& st) -> Reply {
      return Json{{"disabled", agent_capabilities::list_disabled_builtins(st.subagent_builtins,
                                                                           agent_capabilities::kSubagentBuiltinsKind,
                                                                           agent_capabilities::CapabilityLevel::global)}};
    });
  }
  if (m == "agents.create") {
    auto input = parse_subagent_input_param(p);
    if (!input) return std::unexpected(input.error());
    return locked(call, [&](State& st) {
      return answer(subagents::create_subagent(st, *input),
                    [](const records::UserSubagent& s) { return Json{{"subagent", records::serialize_user_subagent(s)}}; });
    });
  }
  // Every method below needs an id. The ones above do not, so their branches must stay before this
  // check or they would fail without one.
  auto id = require_id_param(p);
  if (!id) return std::unexpected(id.error());
  if (m == "agents.read") {
    return locked(call, [&](State& st) {
      return answer(subagents::read_subagent(st, *id), [](const std::optional<subagents::SubagentWithBody>& r) {
        // Both members are present even when nothing is found, so a client sees the same keys in
        // either case.
        if (!r) return Json{{"subagent", nullptr}, {"body", nullptr}};
        return Json{{"subagent", records::serialize_user_subagent(r->subagent)}, {"body", r->body}};
      });
    });
  }
  if (m == "agents.update") {
    auto input = parse_subagent_input_param(p);
    if (!input) return std::unexpected(input.error());
    // The whole parsed input is handed over together with the id; an empty result becomes a null
    // subagent.
    return locked(call, [&](State& st) { return answer(subagents::update_subagent(st, *id, *input), subagent_or_null); });
  }
  if (m == "agents.remove") {
    return locked(call, [&](State& st) {
      return answer(subagents::remove_subagent(st, *id), [](bool ok) { return Json{{"ok", ok}}; });
    });
  }
  const bool enabled = enabled_flag(p);
  if (m == "agents.setEnabled") {
    return locked(call, [&](State& st) { return answer(subagents::set_subagent_enabled(st, *id, enabled), subagent_or_null); });
  }
  if (m == "agents.setBuiltinEnabled") {
    return locked(call, [&](State& st) {
      // The id in the answer is the handle returned by the call, which need not be the text the
      // client sent. Enabled repeats the requested flag.
      return answer(subagents::set_builtin_subagent_enabled(st, *id, enabled),
                    [&](const std::string& handle) { return Json{{"id", handle}, {"enabled", enabled}}; });
    });
  }
  // agents.setScope: the scope is checked but not stored; subagents stay global.
  auto scope = parse_activation_scope_param(p);
  // This last branch tests no name: any method not matched above ends up here. A malformed scope
  // fails before the lookup, and a valid one returns the subagent as found.
  if (!scope) return std::unexpected(scope.error());
  return locked(call, [&](State& st) { return answer(subagents::find_subagent(st, *id), subagent_or_null); });
}

}  // namespace

void register_agent_methods(MethodTable& table) {
  // A new method needs its name here and its own branch in handle; without the branch it would be
  // treated as agents.setScope. The table is told not to take the lock because handle takes it
  // through locked.
  for (const char* name : {"agents.list", "agents.active", "agents.read", "agents.create", "agents.update",
                           "agents.remove", "agents.setEnabled", "agents.setScope", "agents.disabledBuiltins",
                           "agents.setBuiltinEnabled"})
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::agents_rpc
