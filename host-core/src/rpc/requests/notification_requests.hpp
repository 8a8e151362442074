#pragma once
// notification.* and attention.*: the shell reads, marks, snoozes and settles attention items.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::notification_rpc {

void register_notification_methods(MethodTable& table);

}  // namespace host::rpc::notification_rpc
