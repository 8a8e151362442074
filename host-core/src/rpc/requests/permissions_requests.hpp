#pragma once
// The permission requests of the shell (permissions.*) and audit.append.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::permissions_rpc {

void register_permission_methods(MethodTable& table);

}  // namespace host::rpc::permissions_rpc
