#pragma once
// The session.collaboration.* requests, each registered by name with its params record; the
// route answers any other name of the family. The whole family runs under the HostState lock,
// its failures answered by the code before their first colon.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::collaboration_rpc {

void register_collaboration_methods(MethodTable& table);

}  // namespace host::rpc::collaboration_rpc
