/*
 * Gathers what bucket access needs, in a fixed order: settings first, since they select the key
 * and the client, then the key, then the client. The two loaders expect the caller to hold the
 * HostState lock, while open_vault_access takes it and returns owned values that remain usable
 * after release.
 */
#include "services/config_sync/history/vault_access.hpp"

#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"

namespace host::config_sync::history {

Result<records::StoredConfig> load_backup_settings(state::HostState& host) REQUIRES(host_state_lock) {
  auto loaded = engine::load_stored_config(host);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return sync_fail("CONFIG_SYNC_INVALID: S3 backup is not configured");
  return std::move(**loaded);
}

Result<crypto::WipedKey> load_vault_key(state::HostState& host, const records::StoredConfig& settings)
    REQUIRES(host_state_lock) {
  auto stored = engine::load_local_vault_key(host, settings);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A missing key is a state of its own, apart from a failed read: the vault is configured but has
  // not been unlocked here.
  if (!*stored) return sync_fail("CONFIG_SYNC_LOCKED: backup vault is locked");
  crypto::WipedKey key;
  key.bytes = **stored;
  // The loaded copy is wiped once the key is in the self-wiping holder.
  crypto::wipe(**stored);
  return key;
}

Result<VaultAccess> open_vault_access(const handlers::RequestScope& scope) {
  auto guard = handlers::lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& host = **guard;
  auto settings = load_backup_settings(host);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto key = load_vault_key(host, *settings);
  if (!key) return std::unexpected(std::move(key.error()));
  auto client = open_s3_client(host, *settings, scope.stop);
  if (!client) return std::unexpected(std::move(client.error()));
  return VaultAccess{std::move(*settings), std::move(*key), std::move(*client)};
}

}  // namespace host::config_sync::history
