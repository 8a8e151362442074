// Providers: created or updated through the provider store; a key travels only with secrets
// included, and a provider that arrives here without the key it had is stored disabled.
#include "services/config_sync/apply/handlers.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/repository.hpp"
#include "core/records/config_sync_payloads.hpp"

namespace host::config_sync::apply {

Status apply_provider(const EntityContext& c) REQUIRES(host_state_lock) {
  const auto& e = c.entity;
  auto& db = c.host.db;
  const auto& secrets = c.host.secrets;
  auto id = id_from(e, "provider:");
  if (!id) return sync_fail("CONFIG_SYNC_INVALID: provider entity id is invalid");
  if (e.deleted) {
    auto gone = providers::repository::delete_provider(db, secrets, *id);
    if (!gone) return std::unexpected(gone.error());
    return {};
  }

  auto payload = decode_payload<records::ProviderPayload>(e.payload);
  if (!payload) return std::unexpected(payload.error());
  std::optional<std::string> secret;
  if (c.settings.includeSecrets) secret = std::move(payload->portableApiKey);
  nlohmann::json p = std::move(payload->definition);
  // Only the key this device agreed to receive reaches the store.
  p.erase("secretValue");
  p["id"] = *id;
  if (secret) p["secretValue"] = *secret;
  providers::credentials::validate_config_headers(p);

  auto exists = providers::repository::provider_exists(db, *id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto input = records::decode_value<records::ProviderUpdateInput>(p);
    if (!input) return std::unexpected(decode_failure(std::move(input.error())));
    auto updated = providers::repository::update_provider(db, secrets, *input);
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  auto input = records::decode_value<records::ProviderCreateInput>(p);
  if (!input) return std::unexpected(decode_failure(std::move(input.error())));
  auto created = providers::repository::import_provider(db, secrets, *id, *input);
  if (!created) return std::unexpected(created.error());
  if (!secret && e.secretBearing) {
    // The row goes with the caller's transaction; no key file was written for it.
    if (auto off = providers::repository::disable_provider(db, *id); !off) return off;
  }
  return {};
}

}  // namespace host::config_sync::apply
