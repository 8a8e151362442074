#pragma once
// The thirteen sideChat.* requests.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::side_chat_rpc {

void register_side_chat_methods(MethodTable& table);

}  // namespace host::rpc::side_chat_rpc
