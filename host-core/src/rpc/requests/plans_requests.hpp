#pragma once
// The plans.* requests: the request side of plan mode. Each reads its parameters, runs its
// plan operations in one lock scope, sends plans.changed after the lock is released and
// before it answers.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::plans_rpc {

void register_plans_methods(MethodTable& table);

}  // namespace host::rpc::plans_rpc
