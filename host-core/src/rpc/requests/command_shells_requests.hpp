#pragma once
// The commandShells.list request.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::command_shells_rpc {

void register_command_shell_methods(MethodTable& table);

}  // namespace host::rpc::command_shells_rpc
