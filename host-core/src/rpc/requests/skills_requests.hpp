#pragma once
// The skills.* requests: each checks its parameters, then runs one skill store operation
// under the HostState lock.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::skills_rpc {

void register_skill_methods(MethodTable& table);

}  // namespace host::rpc::skills_rpc
