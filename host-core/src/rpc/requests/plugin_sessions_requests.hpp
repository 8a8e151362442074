#pragma once
// The plugin.session.* requests and plugin.usage.listTurns: a plug-in imports conversations as
// sessions, reads, renames, titles and deletes its own, and reads turn usage, under the
// HostState lock and the per-plug-in rate windows.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::plugin_sessions_rpc {

void register_plugin_session_methods(MethodTable& table);

}  // namespace host::rpc::plugin_sessions_rpc
