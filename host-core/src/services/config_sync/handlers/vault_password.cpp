/*
 * Unlocks the vault on this device and changes its backup password. Both requests take
 * SyncRequestLock first and hold it to the end, while the HostState lock is held only in short
 * spells to load settings, build the client and store results. Key derivation and bucket calls
 * fall between those spells. A password change opens the local and the remote header, compares
 * their keys, replaces the remote header conditionally, reads it back, and only then saves the new
 * header locally.
 */
#include "services/config_sync/handlers/vault_password.hpp"

#include <optional>
#include <string>

#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/header.hpp"
#include "services/config_sync/crypto/vault.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/handlers/vault_material.hpp"
#include "services/config_sync/transport/objects.hpp"

namespace host::config_sync::handlers {
namespace {

using nlohmann::json;

// The caller passes the message for absent settings, because the two requests word it differently.
// The settings are moved out, so they stay usable after the guard is released on return.
Result<records::StoredConfig> load_configured(const RequestScope& scope, std::string_view missing) {
  auto guard = lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto loaded = engine::load_stored_config(**guard);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return sync_fail(std::string(missing));
  return std::move(**loaded);
}

// Opens `header` with the password into `key`; the derivation runs without the HostState lock.
Status open_into(crypto::WipedKey& key, const records::VaultHeader& header, std::string_view password) {
  auto opened = crypto::open_vault(header, password);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The key is copied into the self-wiping holder, then the intermediate result is wiped, so that
  // the caller's holder keeps the key from here on.
  key.bytes = *opened;
  crypto::wipe(*opened);
  return {};
}

// The bucket's header after the replace must be the same vault, opened by the new password
// to the same key.
Status verify_changed_header(const transport::S3Client& client, const records::StoredConfig& settings,
                             const crypto::Key& key, std::string_view new_password) {
  // The header is read afresh rather than taken from the put, so the check covers what the bucket
  // now returns.
  auto read = transport::get_object(client, std::string(kHeaderKey));
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return sync_fail("CONFIG_SYNC_REMOTE: remote vault header disappeared after password change");
  auto header = crypto::parse_vault_header((*read)->body);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto changed = [] { return sync_fail("CONFIG_SYNC_CONFLICT: remote vault changed while changing password"); };
  if (header->vaultId != settings.vaultId) return changed();
  crypto::WipedKey reopened;
  if (auto ok = open_into(reopened, *header, new_password); !ok) return ok;
  // A header with the right vault id that the new password opens can still wrap another key, and
  // data sealed under the old key would then be out of reach.
  if (reopened.bytes != key) return changed();
  return {};
}

}  // namespace

Result<json> unlock(const RequestScope& scope, const records::SyncUnlockParams& params) {
  auto sync = SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  const auto& password = params.backup_password;
  if (!password) return sync_fail("CONFIG_SYNC_INVALID: backup password is required");
  auto settings = load_configured(scope, "CONFIG_SYNC_INVALID: sync is not configured");
  if (!settings) return std::unexpected(std::move(settings.error()));

  crypto::WipedKey key;
  // The password is tried on the header kept in the settings, so unlocking does not contact the
  // bucket. A password that fails to open it returns here, before any key is stored.
  if (auto ok = open_into(key, settings->vaultHeader, *password); !ok) return std::unexpected(std::move(ok.error()));

  // The lock is taken a second time because the first hold ended inside load_configured, before
  // the slow derivation. The key write and the report share this hold.
  auto guard = lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto ok = store_vault_key(**guard, settings->vaultId, key.bytes); !ok) return std::unexpected(std::move(ok.error()));
  return report(scope, **guard);
}

Result<json> change_password(const RequestScope& scope, const records::SyncPasswordChangeParams& params) {
  auto sync = SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  const auto& current = params.current_password;
  if (!current) return sync_fail("CONFIG_SYNC_INVALID: current backup password is required");
  const auto& next = params.new_password;
  if (!next) return sync_fail("CONFIG_SYNC_INVALID: new backup password is required");
  // The length is counted in bytes: 7 are refused and 8 pass. The test comes before any derivation
  // or bucket access.
  if (next->size() < kMinPasswordBytes)
    return sync_fail("CONFIG_SYNC_INVALID: new backup password must be at least 8 characters");

  auto settings = load_configured(scope, "CONFIG_SYNC_INVALID: S3 backup is not configured");
  if (!settings) return std::unexpected(std::move(settings.error()));
  crypto::WipedKey local;
  // Opening the local header first proves the current password before the bucket is contacted, and
  // yields the key that the remote one must match.
  if (auto ok = open_into(local, settings->vaultHeader, *current); !ok) return std::unexpected(std::move(ok.error()));

  // The lambda confines the guard to building the client, so the lock is released before the first
  // bucket request.
  auto client = [&]() -> Result<transport::S3Client> {
    auto guard = lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return open_s3_client(**guard, *settings, scope.stop);
  }();
  if (!client) return std::unexpected(std::move(client.error()));

  const std::string header_key(kHeaderKey);
  auto read = transport::get_object(*client, header_key);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return sync_fail("CONFIG_SYNC_REMOTE: remote vault header is missing");
  auto remote = decode_remote_header(**read);
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (remote->vaultId != settings->vaultId)
    return sync_fail("CONFIG_SYNC_CONFLICT: selected S3 prefix belongs to another vault");
  crypto::WipedKey remote_key;
  if (auto ok = open_into(remote_key, *remote, *current); !ok) return std::unexpected(std::move(ok.error()));
  // Equal vault ids do not prove equal keys. Rewrapping despite a difference would put a key in
  // the bucket that does not match this device's.
  if (remote_key.bytes != local.bytes) return sync_fail("CONFIG_SYNC_CONFLICT: local and remote vault keys do not match");

  // The header just read is rewrapped around the existing key. Since only the wrapping changes,
  // the key already in the secret store stays valid and is not written again.
  auto rewrapped = crypto::rewrap_vault(*remote, local.bytes, *next);
  if (!rewrapped) return std::unexpected(std::move(rewrapped.error()));
  // Without an ETag the replacement could not be made conditional, so the request ends before
  // anything is written.
  if (!(*read)->etag) return sync_fail("CONFIG_SYNC_UNSUPPORTED: vault header needs a strong ETag");
  auto replaced =
      transport::put_object_if_match(*client, header_key, crypto::serialize_vault_header_text(*rewrapped), *(*read)->etag);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // A put that succeeds as a call but yields false means the object no longer had the ETag that
  // was read, so another writer's header is left in place.
  if (!*replaced) return sync_fail("CONFIG_SYNC_CONFLICT: remote vault header changed while changing password");
  if (auto ok = verify_changed_header(*client, *settings, local.bytes, *next); !ok)
    return std::unexpected(std::move(ok.error()));

  // The local copy changes only after the bucket's header was verified. An earlier failure leaves
  // the stored settings with the header that the current password opens.
  settings->vaultHeader = std::move(*rewrapped);
  auto guard = lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto ok = engine::save_stored_config(**guard, *settings); !ok) return std::unexpected(std::move(ok.error()));
  return report(scope, **guard);
}

}  // namespace host::config_sync::handlers
