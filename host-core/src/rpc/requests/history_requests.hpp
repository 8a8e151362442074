#pragma once
// The session.* arms of history and recovery (branching, import, replacing and cutting the
// message list, revisions, in-flight replies, usage, compactions) and the usage history.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::history_rpc {

void register_history_methods(MethodTable& table);

}  // namespace host::rpc::history_rpc
