#pragma once
// The app.* requests: handshake, health, version and the first-run checklist.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::app_rpc {

void register_app_methods(MethodTable& table);

Reply app_handshake(RequestContext& ctx, const nlohmann::json* protocol_version);
Reply app_health(state::HostState& host) REQUIRES(host_state_lock);
Reply app_get_version();
Reply app_get_onboarding(state::HostState& host) REQUIRES(host_state_lock);

}  // namespace host::rpc::app_rpc
