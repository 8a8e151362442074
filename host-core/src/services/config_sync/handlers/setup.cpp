/*
 * Tests a connection to S3 storage and sets up or changes the stored sync configuration. configure
 * works in stages: it reads the previous settings, opens or creates the vault, builds the new
 * settings, proves the storage and binds to the vault its prefix holds. Credentials, key and
 * settings are stored only after that, so a failure in an earlier stage leaves the local
 * configuration as it was. Until then the key and settings are locals handed from stage to stage.
 * test_connection runs the storage proof alone and saves no settings.
 */
#include "services/config_sync/handlers/setup.hpp"

#include <optional>
#include <string>

#include "core/base/ids.hpp"
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/header.hpp"
#include "services/config_sync/crypto/vault.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/handlers/vault_material.hpp"
#include "services/config_sync/transport/probe.hpp"
#include "core/records/config_sync_answers.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::handlers {
namespace {

using nlohmann::json;

// A probe that fails passes its own error on; one that answers no becomes an unsupported error.
// Creating the vault header and moving the head both rest on writes that are refused when their
// condition does not hold.
Status prove_conditional_writes(const transport::S3Client& client) {
  auto proven = transport::probe_conditional_writes(client);
  if (!proven) return std::unexpected(std::move(proven.error()));
  if (!*proven) return sync_fail("CONFIG_SYNC_UNSUPPORTED: S3 storage did not prove reliable conditional writes");
  return {};
}

// Absent or empty means no password; only texts of at least eight bytes open or create a vault.
Result<std::optional<std::string>> backup_password(const records::Given<std::string>& given) {
  if (!given.given) return std::optional<std::string>();
  // A field given without a text value is an error rather than "no password", so it does not
  // quietly fall back to the stored key.
  if (!given.value) return sync_fail("CONFIG_SYNC_INVALID: backup password must be text");
  const auto& text = *given.value;
  if (text.empty()) return std::optional<std::string>();
  if (text.size() < kMinPasswordBytes)
    return sync_fail("CONFIG_SYNC_INVALID: backup password must be at least 8 characters");
  return std::optional<std::string>(text);
}

// The vault the settings will use: the previous one (opened with the password or by the stored
// key) or a new one. Runs without the HostState lock: the derivation can take seconds.
Status open_or_create_vault(const std::optional<records::StoredConfig>& previous,
                            const std::optional<std::string>& password, records::VaultHeader& header,
                            crypto::WipedKey& key) {
  if (!previous) {
    // The password must be present here; configure has already refused a missing one when there
    // are no previous settings.
    auto created = crypto::create_vault(*password, base::new_random_uuid());
    if (!created) return std::unexpected(std::move(created.error()));
    header = std::move(created->header);
    key = created->key;
    return {};
  }
  header = previous->vaultHeader;
  if (!password) return {};  // the stored key was read under the lock
  auto opened = crypto::open_vault(header, *password);
  if (!opened) return std::unexpected(std::move(opened.error()));
  key.bytes = *opened;
  crypto::wipe(*opened);
  return {};
}

// Binds the settings to the vault of the bucket's "header" object, writing that object
// first when the prefix has none.
Status bind_to_remote_vault(const transport::S3Client& client, const std::optional<records::StoredConfig>& previous,
                            records::StoredConfig& settings, crypto::WipedKey& key,
                            const std::optional<std::string>& password) {
  const std::string key_name(kHeaderKey);
  // An empty view stands for no password when the header is adopted; otherwise it points into the
  // caller's string.
  const std::string_view pw = password ? std::string_view(*password) : std::string_view();
  auto remote = transport::get_object(client, key_name);
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (*remote) {
    auto header = decode_remote_header(**remote);
    if (!header) return std::unexpected(std::move(header.error()));
    // Only settings that already existed are held to their vault. On first setup the vault id was
    // just generated, so it is expected to differ and the header found here is adopted.
    if (previous && settings.vaultId != header->vaultId)
      return sync_fail("CONFIG_SYNC_CONFLICT: selected S3 prefix belongs to another vault; disconnect first");
    return engine::adopt_remote_vault(key.bytes, settings, std::move(*header), pw);
  }
  // With the connection unchanged a header was expected, and writing a new one could cover up the
  // loss of the old. With a changed connection, an empty prefix is fine and receives the header.
  if (previous && previous->connection == settings.connection)
    return sync_fail("CONFIG_SYNC_REMOTE: configured vault header is missing; refusing to reinitialize it");

  // Create-only, so when two devices set up the same prefix at once, one header is kept. True
  // means it is the one written here, which the settings already match.
  auto written = transport::put_object_if_absent(client, key_name, crypto::serialize_vault_header_text(settings.vaultHeader));
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) return {};
  // Another device created it first: its vault is the one this prefix holds.
  auto again = transport::get_object(client, key_name);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return sync_fail("CONFIG_SYNC_REMOTE: vault header disappeared during initialization");
  auto header = decode_remote_header(**again);
  if (!header) return std::unexpected(std::move(header.error()));
  return engine::adopt_remote_vault(key.bytes, settings, std::move(*header), pw);
}

// Credentials, key and settings, in that order; the previous connection's credentials go last.
Status store_set_up(state::HostState& host, const std::optional<records::StoredConfig>& previous,
                    const records::StoredConfig& settings, const records::ConnectionCredentials& credentials,
                    const crypto::Key& key) REQUIRES(host_state_lock) {
  std::string text;
  serialize_connection_credentials(credentials, text);
  auto written = secrets::write_secret(host.secrets, connection_secret_ref(settings.stateId), text);
  // Wiped before the result is looked at, so the serialized credentials are cleared on failure
  // too.
  crypto::wipe(text);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto ok = store_vault_key(host, settings.vaultId, key); !ok) return ok;
  // Settings are saved after what they refer to, so a failed write of the credentials or the key
  // leaves the earlier settings in place.
  if (auto ok = engine::save_stored_config(host, settings); !ok) return ok;
  // With the same stateId both references are one, and the delete would remove the credentials
  // just written.
  if (previous && previous->stateId != settings.stateId)
    return secrets::delete_secret(host.secrets, connection_secret_ref(previous->stateId));
  return {};
}

}  // namespace

Result<json> test_connection(const RequestScope& scope, const records::SyncConnectionParams& params) {
  auto client = [&]() -> Result<transport::S3Client> {
    // The guard ends with the lambda, so the lock is released before the probe goes to the
    // network. No SyncRequestLock is taken, so a test does not wait for a running sync.
    auto guard = lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto stored = engine::load_stored_config(**guard);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto connection = parse_s3_connection(*stored ? std::optional((*stored)->connection) : std::nullopt, params);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto credentials = resolve_s3_credentials_input(**guard, *stored, *connection, params);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    return build_s3_client(*connection, std::move(*credentials), scope.stop);
  }();
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto proven = prove_conditional_writes(*client); !proven) return std::unexpected(std::move(proven.error()));
  return records::encode(records::ConnectionTestAnswer{});
}

Result<json> configure(const RequestScope& scope, bool params_object, const records::SyncConfigureParams& params) {
  // Held until return, so no other holder of config_sync_lock can come in between the separate
  // holds of the HostState lock below, where previous is read and later replaced.
  auto sync = SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto password = backup_password(params.backup_password);
  if (!password) return std::unexpected(std::move(password.error()));

  std::optional<records::StoredConfig> previous;
  crypto::WipedKey key;
  {
    auto guard = lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto loaded = engine::load_stored_config(**guard);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    previous = std::move(*loaded);
    if (!previous && !*password) return sync_fail("CONFIG_SYNC_LOCKED: enter the vault password to set up S3 backup");
    if (previous && !*password) {
      // The stored key is needed only without a password; otherwise open_or_create_vault fills the
      // key in.
      auto stored_key = engine::load_local_vault_key(**guard, *previous);
      if (!stored_key) return std::unexpected(std::move(stored_key.error()));
      if (!*stored_key) return sync_fail("CONFIG_SYNC_LOCKED: backup vault is locked");
      key.bytes = **stored_key;
      crypto::wipe(**stored_key);
    }
  }
  records::VaultHeader header;
  if (auto ok = open_or_create_vault(previous, *password, header, key); !ok) return std::unexpected(std::move(ok.error()));

  auto settings = parse_sync_configuration(previous, params_object, params, header);
  if (!settings) return std::unexpected(std::move(settings.error()));

  auto credentials = [&]() -> Result<records::ConnectionCredentials> {
    auto guard = lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Pending changes block only a change of stateId; with the same one, new credentials alone go
    // through. Reading the bundle takes the vault key, so this waits until the vault is open.
    if (previous && settings->stateId != previous->stateId) {
      auto pending = engine::read_pending_bundle(**guard, key.bytes);
      if (!pending) return std::unexpected(std::move(pending.error()));
      if (*pending)
        return sync_fail("CONFIG_SYNC_CONFLICT: resolve pending changes before changing the destination or mode");
    }
    return resolve_s3_credentials_input(**guard, previous, settings->connection, params);
  }();
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  // The credentials are copied, not moved as in test_connection, because store_set_up still needs
  // them.
  auto client = build_s3_client(settings->connection, *credentials, scope.stop);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto proven = prove_conditional_writes(*client); !proven) return std::unexpected(std::move(proven.error()));
  // The vault found in the bucket may not be the one prepared above, so this comes before anything
  // is stored; storing first could save the id and key of a vault the prefix does not hold.
  if (auto bound = bind_to_remote_vault(*client, previous, *settings, key, *password); !bound)
    return std::unexpected(std::move(bound.error()));

  // One hold covers storing and reporting, so the answer describes the settings just saved.
  // Declared after sync, the guard is released before it.
  auto guard = lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stored = store_set_up(**guard, previous, *settings, *credentials, key.bytes);
  crypto::wipe(credentials->secretAccessKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return report(scope, **guard);
}

}  // namespace host::config_sync::handlers
