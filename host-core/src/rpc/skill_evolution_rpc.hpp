#pragma once
// The skillEvolution.* requests: one store operation each, inside the HostState lock the
// dispatcher takes for the family.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"

namespace host::rpc::skill_evolution_rpc {

RpcResult dispatch(state::HostState& state, const std::string& method, const nlohmann::json& params);

void register_skill_evolution_methods(MethodTable& table);

}  // namespace host::rpc::skill_evolution_rpc
