/*
 * Two small helpers for the vault requests: one decodes the bucket's header object with a context
 * that marks it as remote, the other encodes the vault key and hands it to the secret store.
 */
#include "services/config_sync/handlers/vault_material.hpp"

#include "core/base/base64.hpp"
#include "services/config_sync/crypto/header.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::handlers {

Result<records::VaultHeader> decode_remote_header(const transport::RemoteObject& object) {
  auto header = crypto::parse_vault_header(object.body);
  if (!header) return std::unexpected(std::move(header.error()).context("decode remote vault header"));
  return header;
}

Status store_vault_key(state::HostState& host, std::string_view vault_id, const crypto::Key& key)
    REQUIRES(host_state_lock) {
  std::string text =
      base::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  auto written = secrets::write_secret(host.secrets, vault_key_secret_ref(vault_id), text);
  // The encoded key is wiped before the result is checked, so a failed write clears it as well.
  crypto::wipe(text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace host::config_sync::handlers
