#pragma once
// The agentImport.* requests and the two memory document requests: the import journal,
// imported memory documents and the undo of a job, all under the HostState lock.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::agent_import_rpc {

void register_agent_import_methods(MethodTable& table);

}  // namespace host::rpc::agent_import_rpc
