#pragma once
// The skillEvolution.* requests: one store operation each, inside the HostState lock the
// dispatcher takes for each method.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::skill_evolution_rpc {

void register_skill_evolution_methods(MethodTable& table);

}  // namespace host::rpc::skill_evolution_rpc
