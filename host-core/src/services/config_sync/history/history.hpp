#pragma once
// The vault's revision history: listing what the remote head remembers, and restoring one of
// those revisions on this device after a recovery point of what it holds now. In sync mode a
// restore is published as a new revision on top of the head, so the other devices follow.
#include <functional>

#include <nlohmann/json.hpp>

#include "services/config_sync/handlers/request_scope.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_requests.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::history {

// One summary per id of the head's history, newest first; empty without a head. Takes no
// config_sync_lock, and reads the bucket without the HostState lock.
Result<nlohmann::json> list_history(const handlers::RequestScope& scope);

// Sends the change notice; called with the HostState lock held.
using ChangedNotice = std::function<void(state::HostState&)>;

Result<nlohmann::json> restore(const handlers::RequestScope& scope, const records::SyncRestoreParams& params,
                               const ChangedNotice& changed);

}  // namespace host::config_sync::history
