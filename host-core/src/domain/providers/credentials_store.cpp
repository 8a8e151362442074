/*
 * Writes the metadata row that accompanies a stored secret, and resolves a provider id to its API
 * key text through the reference in the provider's row.
 */
#include "core/base/clock.hpp"
#include "domain/providers/credentials.hpp"

namespace host::providers::credentials {

// A repeated reference changes just the backend and the timestamp; the owner and kind of the first
// insert stay.
Status upsert_secret_meta(db::DbConnection& db, std::string_view secret_ref, std::string_view owner_id,
                          std::string_view backend) {
  return db::status_of(db.execute(
      "INSERT INTO secrets_meta (secret_ref, owner_kind, owner_id, kind, backend, updated_at) "
      "VALUES (?1, 'provider', ?2, 'api_key', ?3, ?4) "
      "ON CONFLICT(secret_ref) DO UPDATE SET updated_at = excluded.updated_at, backend = excluded.backend",
      secret_ref, owner_id, backend, base::now_ms()));
}

Result<std::optional<std::string>> get_provider_secret(db::DbConnection& db, const secrets::SecretStore& store,
                                                       const std::string& provider_id) {
  auto ref = db.query_optional("SELECT secret_ref FROM providers WHERE id = ?1",
                               [](const db::Row& r) { return r.opt_text(0); }, provider_id);
  if (!ref) return std::unexpected(ref.error());
  // No such provider, a null reference and an empty reference all give the same empty result, so
  // callers cannot tell them apart here.
  if (!*ref || !**ref) return std::optional<std::string>();
  auto value = secrets::read_secret(store, ***ref);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  // Folded on read too, so a key stored unfolded still comes back folded.
  return std::optional<std::string>(fold_full_width(**value));
}

}  // namespace host::providers::credentials
