/*
 * Binds the agents.* method names to the subagent store operations. A handler reaches the
 * capability state through its call, runs one operation, and usually hands the result to `answer`,
 * which passes an error on unchanged or lets a small function shape the value into an answer
 * record. The parameter records get their traits before the handlers, because a specialisation
 * must be visible before the first use that needs it. Most methods are registered with the lock
 * taken; agents.setScope checks its parameters first and takes the lock itself.
 */
#include "rpc/requests/agents_requests.hpp"

#include "domain/agent_capabilities/levels.hpp"
#include "core/records/capability_answers.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/requests/capability_calls.hpp"
#include "rpc/requests/capability_params.hpp"
#include "domain/subagents/subagents.hpp"

namespace host::rpc::agents_rpc {

// A subagent's members, sent as "subagent" or flat.
struct CreateParams {
  MemberOrParams<records::UserSubagentInput> subagent;
};

// The id stays outside the subagent, so a flat update carries it beside the subagent's own
// members.
struct UpdateParams {
  std::string id;
  MemberOrParams<records::UserSubagentInput> subagent;
};

}  // namespace host::rpc::agents_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::agents_rpc::CreateParams> {
  using R = rpc::agents_rpc::CreateParams;
  static constexpr std::string_view name = "CreateParams";
  static inline const auto fields = std::tuple{required("subagent", &R::subagent)};
};

template <>
struct RecordTraits<rpc::agents_rpc::UpdateParams> {
  using R = rpc::agents_rpc::UpdateParams;
  static constexpr std::string_view name = "UpdateParams";
  static inline const auto fields = std::tuple{required("id", &R::id), required("subagent", &R::subagent)};
};

}  // namespace host::records

namespace host::rpc::agents_rpc {
namespace {

using State = agent_capabilities::CapabilityState;
using capability_calls::answer;
using capability_calls::on_capabilities;

// An empty optional is encoded as an ordinary answer holding no subagent, not as an error. Update,
// setEnabled and setScope share this shape, so a caller has to look at the answer to learn whether
// there was a subagent.
Reply subagent_or_null(std::optional<records::UserSubagent> s) {
  return records::encode(records::SubagentAnswer{std::move(s)});
}

// Both listings load the full list and filter it here. With three subagents of which one is
// disabled, agents.list answers three and agents.active two.
Reply listed(Call& call, bool only_enabled) {
  return answer(subagents::list_subagents(on_capabilities(call)), [&](std::vector<records::UserSubagent>& all) {
    // The list belongs to the result that `answer` holds, so it can be trimmed in place and then
    // moved out. The order of the remaining entries is kept.
    if (only_enabled) std::erase_if(all, [](const auto& s) { return !s.enabled; });
    return records::encode(records::SubagentListAnswer{std::move(all)});
  });
}

}  // namespace

void register_agent_methods(MethodTable& table) {
  // on_capabilities does not lock by itself, so a handler that uses it must be registered with
  // this rule.
  constexpr MethodRules kLocked{.lock = Lock::taken};
  table.add<NoParams, records::SubagentListAnswer>("agents.list", kLocked, [](Call& call, NoParams) { return listed(call, false); });
  table.answers("agents.list", {});
  table.add<NoParams, records::SubagentListAnswer>("agents.active", kLocked, [](Call& call, NoParams) { return listed(call, true); });
  table.answers("agents.active", {});
  // Reads the global level only. The list goes straight into the record, without `answer`, as
  // there is no error to pass on.
  table.add<NoParams, records::DisabledBuiltinsAnswer>("agents.disabledBuiltins", kLocked, [](Call& call, NoParams) -> Reply {
    return records::encode(records::DisabledBuiltinsAnswer{agent_capabilities::list_disabled_builtins(
        on_capabilities(call).subagent_builtins, agent_capabilities::kSubagentBuiltinsKind,
        agent_capabilities::CapabilityLevel::global)});
  });
  table.answers("agents.disabledBuiltins", {});
  table.add<CreateParams, records::SubagentAnswer>("agents.create", kLocked, [](Call& call, const CreateParams& p) {
    return answer(subagents::create_subagent(on_capabilities(call), p.subagent.value), [](records::UserSubagent& s) {
      return records::encode(records::SubagentAnswer{std::move(s)});
    });
  });
  // The list given here holds the error codes declared for the method; an empty list declares
  // none.
  table.answers("agents.create", {ErrorCode::subagent_invalid});
  table.add<IdParams, records::SubagentDocumentAnswer>("agents.read", kLocked, [](Call& call, const IdParams& p) {
    return answer(subagents::read_subagent(on_capabilities(call), p.id), [](std::optional<subagents::SubagentWithBody>& r) {
      // No document gives a default answer record, so the request still succeeds.
      if (!r) return records::encode(records::SubagentDocumentAnswer{});
      return records::encode(records::SubagentDocumentAnswer{std::move(r->subagent), std::move(r->body)});
    });
  });
  table.answers("agents.read", {ErrorCode::subagent_invalid});
  table.add<UpdateParams, records::SubagentAnswer>("agents.update", kLocked, [](Call& call, const UpdateParams& p) {
    return answer(subagents::update_subagent(on_capabilities(call), p.id, p.subagent.value), subagent_or_null);
  });
  table.answers("agents.update", {ErrorCode::subagent_invalid});
  // A false from the store becomes ok = false in a successful reply; only a store error becomes an
  // error reply.
  table.add<IdParams, records::OkAnswer>("agents.remove", kLocked, [](Call& call, const IdParams& p) {
    return answer(subagents::remove_subagent(on_capabilities(call), p.id),
                  [](bool ok) { return records::encode(records::OkAnswer{ok}); });
  });
  table.answers("agents.remove", {});
  table.add<IdEnabledParams, records::SubagentAnswer>("agents.setEnabled", kLocked, [](Call& call, const IdEnabledParams& p) {
    return answer(subagents::set_subagent_enabled(on_capabilities(call), p.id, p.enabled), subagent_or_null);
  });
  table.answers("agents.setEnabled", {});
  table.add<IdEnabledParams, records::BuiltinEnabledAnswer>("agents.setBuiltinEnabled", kLocked, [](Call& call, const IdEnabledParams& p) {
    // The answer carries the handle the store returned, which need not be the id that was sent,
    // while the enabled flag is echoed from the request.
    return answer(subagents::set_builtin_subagent_enabled(on_capabilities(call), p.id, p.enabled),
                  [&](std::string& handle) { return records::encode(records::BuiltinEnabledAnswer{handle, p.enabled}); });
  });
  table.answers("agents.setBuiltinEnabled", {ErrorCode::subagent_invalid});
  // The scope is checked but not stored, before the lock is asked for; subagents stay global.
  table.add<IdScopeParams, records::SubagentAnswer>("agents.setScope", {.lock = Lock::not_taken}, [](Call& call, const IdScopeParams& p) -> Reply {
    auto scope = activation_scope(p.scope, p.mode, p.projects);
    if (!scope) return std::unexpected(scope.error());
    // Registered without the lock, this handler must not use on_capabilities; `locked` passes the
    // state in instead. The lookup changes nothing and answers the subagent as it stands.
    return capability_calls::locked(
        call, [&](State& st) { return answer(subagents::find_subagent(st, p.id), subagent_or_null); });
  });
  table.answers("agents.setScope", {ErrorCode::invalid_params});
}

}  // namespace host::rpc::agents_rpc
