#pragma once
// Settling the approvals a sync run left in pending.bin: approving one applies the bundle at
// once, rejecting one drops it and remembers its digest as turned down. Both answer the status
// report and hand it to `changed` (the "configSync.changed" notice) once the change is stored.
// The caller holds config_sync_lock; the HostState lock is taken only for the local steps.
#include <functional>

#include <nlohmann/json.hpp>

#include "services/config_sync/handlers/request_scope.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_requests.hpp"

namespace host::config_sync::approvals {

using ChangedNotice = std::function<void(const nlohmann::json& report)>;

Result<nlohmann::json> approve(const handlers::RequestScope& scope, const records::SyncApprovalParams& params,
                               const ChangedNotice& changed);
Result<nlohmann::json> reject(const handlers::RequestScope& scope, const records::SyncApprovalParams& params,
                              const ChangedNotice& changed);

}  // namespace host::config_sync::approvals
