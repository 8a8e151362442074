#pragma once
// tools.list: the definitions of the agent's built-in tools.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::tools_list_rpc {

void register_tools_list_method(MethodTable& table);

}  // namespace host::rpc::tools_list_rpc
