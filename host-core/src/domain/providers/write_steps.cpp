/*
 * Builds or patches a provider's config document as text, and keeps a secret in step with its row
 * in secrets_meta. The document functions get neither the database nor the secret store, so a
 * caller can let them fail before anything is written. The secret functions act on the store first
 * and on the table second.
 */
#include "domain/providers/write_steps.hpp"

namespace host::providers::repository {

// Each step takes the text the former one returned, and the first failure ends the chain.
std::expected<std::string, std::string> initial_document(const credentials::InitialConfig& config,
                                                         const std::optional<std::string>& oauth_label,
                                                         const std::optional<credentials::Headers>& headers) {
  std::string text = credentials::build_initial_config(config);
  if (oauth_label) {
    auto t = credentials::set_oauth_account_label(text, *oauth_label);
    if (!t) return t;
    text = std::move(*t);
  }
  if (headers) {
    auto t = credentials::apply_headers_input(text, *headers);
    if (!t) return t;
    text = std::move(*t);
  }
  return text;
}

std::expected<std::optional<std::string>, std::string> update_document(
    const std::string& stored, const credentials::InitialConfig& patch, const std::optional<std::string>& oauth_label,
    const std::optional<credentials::Headers>& headers) {
  auto merged = credentials::merge_config_update(stored, patch);
  if (!merged) return std::unexpected(merged.error());
  // From here out is null as long as nothing has changed, and each later step starts from out if
  // it is set and from stored otherwise. A merge without changes plus a label thus applies the
  // label to the stored text and returns the whole document, not just a patch.
  std::optional<std::string> out = std::move(*merged);
  if (oauth_label) {
    auto t = credentials::set_oauth_account_label(out ? *out : stored, *oauth_label);
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
  }
  if (headers) {
    auto t = credentials::apply_headers_input(out ? *out : stored, *headers);
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
  }
  return out;
}

Status store_api_key(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& provider_id,
                     std::string_view key) {
  const std::string ref = api_key_ref(provider_id);
  // The write reports which backend took the secret, and the metadata row needs that value, so the
  // row can only follow the write.
  auto backend = secrets::write_secret(secrets, ref, key);
  if (!backend) return std::unexpected(backend.error());
  return credentials::upsert_secret_meta(db, ref, provider_id, *backend);
}

Status remove_secret(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& ref) {
  // If the store refuses the deletion, the metadata row stays and the secret remains on record.
  if (auto st = secrets::delete_secret(secrets, ref); !st) return st;
  return db::status_of(db.execute("DELETE FROM secrets_meta WHERE secret_ref = ?1", ref));
}

Status remove_api_key(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& provider_id) {
  return remove_secret(db, secrets, api_key_ref(provider_id));
}

}  // namespace host::providers::repository
