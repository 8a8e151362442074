#pragma once
// What a history request reads the bucket with: the stored settings, the vault key kept on
// this device and the settings' S3 client, all taken under one brief hold of the HostState lock.
#include <optional>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/handlers/request_scope.hpp"
#include "services/config_sync/transport/client.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::history {

struct VaultAccess {
  records::StoredConfig settings;
  crypto::WipedKey key;
  transport::S3Client client;
};

// "CONFIG_SYNC_INVALID: S3 backup is not configured" without settings.
Result<records::StoredConfig> load_backup_settings(state::HostState& host) REQUIRES(host_state_lock);
// "CONFIG_SYNC_LOCKED: backup vault is locked" while no key is stored for the vault.
Result<crypto::WipedKey> load_vault_key(state::HostState& host, const records::StoredConfig& settings)
    REQUIRES(host_state_lock);

Result<VaultAccess> open_vault_access(const handlers::RequestScope& scope);

}  // namespace host::config_sync::history
