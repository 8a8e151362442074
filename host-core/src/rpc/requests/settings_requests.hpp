#pragma once
// settings.get and settings.set, the recap preferences and the per-session recap records.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::settings_rpc {

void register_settings_methods(MethodTable& table);

}  // namespace host::rpc::settings_rpc
