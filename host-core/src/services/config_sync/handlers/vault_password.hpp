#pragma once
// The backup password: unlocking keeps the vault key on this device so runs need no
// password; changing it rewraps the one key and replaces the bucket's "header" object only
// while it is still the object that was read.
#include <nlohmann/json.hpp>

#include "services/config_sync/handlers/request_scope.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_requests.hpp"

namespace host::config_sync::handlers {

Result<nlohmann::json> unlock(const RequestScope& scope, const records::SyncUnlockParams& params);
Result<nlohmann::json> change_password(const RequestScope& scope, const records::SyncPasswordChangeParams& params);

}  // namespace host::config_sync::handlers
