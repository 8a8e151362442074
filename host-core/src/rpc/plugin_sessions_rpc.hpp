#pragma once
// The plugin.session.* requests: a plug-in imports conversations as sessions and reads its own,
// under the HostState lock and the per-plug-in rate windows.
#include "rpc/dispatch.hpp"

namespace host::rpc::plugin_sessions_rpc {

void register_plugin_session_methods(MethodTable& table);

}  // namespace host::rpc::plugin_sessions_rpc
