#pragma once
// The mcp.* requests: each checks its parameters, then runs one MCP server store operation
// under the HostState lock.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::mcp_rpc {

void register_mcp_methods(MethodTable& table);

}  // namespace host::rpc::mcp_rpc
