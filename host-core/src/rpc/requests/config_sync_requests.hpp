#pragma once
// The configSync.* requests: one family routed by exact name, with the lock order of
// configuration sync (config_sync_lock, then the HostState lock) and its failures answered
// by their class word.
#include <stop_token>

#include "services/config_sync/coordinator/run.hpp"
#include "rpc/transport/channel.hpp"
#include "rpc/transport/dispatch.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc::config_sync_rpc {

void register_config_sync_methods(MethodTable& table);

// The background sync task: ticks on its 30 s grid until `stop` is requested.
void run_background_sync(const state::StateHandle& state, const OutboundLineSender& outbound, std::stop_token stop);

// Sends the status report as "configSync.changed"; a report that cannot be built sends nothing.
void notify_config_sync_changed(const OutboundLineSender& outbound, state::HostState& host) REQUIRES(host_state_lock);

// What a sync run needs from above it: this build's capture and apply, and "configSync.changed"
// on `outbound`.
config_sync::coordinator::RunWork sync_run_work(const OutboundLineSender& outbound);

}  // namespace host::rpc::config_sync_rpc
