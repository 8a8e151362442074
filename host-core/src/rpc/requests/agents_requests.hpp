#pragma once
// The agents.* requests: each checks its parameters, then runs one subagent store operation
// under the HostState lock.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::agents_rpc {

void register_agent_methods(MethodTable& table);

}  // namespace host::rpc::agents_rpc
