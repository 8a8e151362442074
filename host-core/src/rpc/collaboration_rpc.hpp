#pragma once
// The session.collaboration.* route: the whole family runs under the HostState lock, its
// failures answered by the code before their first colon.
#include "rpc/dispatch.hpp"

namespace host::rpc {

void register_collaboration_methods(MethodTable& table);

}  // namespace host::rpc
