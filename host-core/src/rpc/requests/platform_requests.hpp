#pragma once
// keyboard.setGlobalShortcut, window.setNativeCornerPreference and
// network.configureSystemProxyRelay: process-wide switches that never take the HostState lock.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::platform_rpc {

void register_platform_methods(MethodTable& table);

}  // namespace host::rpc::platform_rpc
