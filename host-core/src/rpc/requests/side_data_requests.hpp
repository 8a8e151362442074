#pragma once
// The search, checklist, artifact and voice-recovery requests (search.query, search.sessions,
// search.context, todos.get, artifacts.list, realtimeVoice.recovery.get/set/clear).
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::side_data_rpc {

void register_side_data_methods(MethodTable& table);

}  // namespace host::rpc::side_data_rpc
