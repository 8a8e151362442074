#pragma once
// tools.execute and tools.abort: the admission of one agent tool call before the pipeline
// sees it, and the stop of a call from outside.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::tools_execute_rpc {

void register_tool_execution_methods(MethodTable& table);

}  // namespace host::rpc::tools_execute_rpc
