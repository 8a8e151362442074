#pragma once
// Pointing this device at a bucket: a connection test that stores nothing, and the set-up
// that creates or opens the vault, proves the bucket, binds to the vault its "header" object
// describes (creating it on an empty prefix) and stores the credentials, key and settings.
// Both keep the lock order of request_scope.hpp: the bucket and the password derivation are
// reached without the HostState lock, and nothing is stored until the bucket is proven.
#include <nlohmann/json.hpp>

#include "services/config_sync/handlers/request_scope.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_requests.hpp"

namespace host::config_sync::handlers {

// {"ok":true,"conditionalWrites":true} once the bucket proved its conditional writes.
Result<nlohmann::json> test_connection(const RequestScope& scope, const records::SyncConnectionParams& params);

// The status report of the new settings; `params_object` tells whether the params were an object.
Result<nlohmann::json> configure(const RequestScope& scope, bool params_object,
                                 const records::SyncConfigureParams& params);

}  // namespace host::config_sync::handlers
