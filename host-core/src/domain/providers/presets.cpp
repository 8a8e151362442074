/*
 * Creates a provider from a preset if its id is still free, and sets or clears the API key of an
 * existing provider. Both functions end by reading the record back through get_provider, so the
 * caller sees the same derived fields as any other reader. The key itself goes to the secret
 * store; the row holds just the reference to it.
 */
#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/repository.hpp"
#include "domain/providers/write_steps.hpp"

namespace host::providers::repository {

Result<ProviderRecord> ensure_preset_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                              const records::EnsurePresetInput& in) {
  const std::string id(base::trim(in.id));
  // The limit is 128 bytes after trimming, not 128 characters.
  if (id.empty() || id.size() > 128) return fail("PROVIDER_INVALID: provider id is invalid");
  auto existing = get_provider(db, secrets, id);
  if (!existing) return std::unexpected(existing.error());
  // An existing provider is returned as it is and the rest of the input is ignored, so repeating
  // the call does not overwrite the user's changes.
  if (*existing) return std::move(**existing);
  if (in.models)
    if (auto ok = credentials::check_alias_lengths(*in.models); !ok) return fail(ok.error());
  const std::int64_t now = base::now_ms();
  auto document = initial_document({in.supportsReasoning, in.supportedThinkingLevels, in.models, in.temperature,
                                    in.contextWindow, in.maxOutputTokens},
                                   std::nullopt, in.headers);
  if (!document) return fail(document.error());
  std::optional<std::string> default_model = in.defaultModelId;
  // An explicit default wins, even if it is not among the given models; otherwise the first model
  // is used.
  if (!default_model && in.models && !in.models->empty()) default_model = in.models->front().id;
  // A new preset starts enabled and without a key, which set_provider_secret links later. Both
  // timestamps come from one parameter.
  auto n = db.execute(
      "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
      "api_style, default_model_id, config_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, NULL, ?8, ?9, ?10, ?11, ?11)",
      id, in.name, in.vendorKey.value_or("custom"), in.type.value_or("openai_compatible"),
      in.protocol.value_or("openai_compatible"), in.baseUrl, in.authKind.value_or("api_key_and_base_url"), in.apiStyle,
      default_model, *document, now);
  if (!n) return std::unexpected(n.error());
  auto record = get_provider(db, secrets, id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail("provider missing after ensure");
  return std::move(**record);
}

Result<std::optional<ProviderRecord>> set_provider_secret(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                          const std::string& id, const std::optional<std::string>& key) {
  auto current = get_provider(db, secrets, id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::optional<ProviderRecord>();
  // A missing key, an empty one and one of blanks all become empty text, which means removal.
  const std::string normal = key ? credentials::fold_full_width(base::trim(*key)) : std::string();
  if (!normal.empty()) {
    // The key is stored before the row refers to it. If the update then fails, the row does not
    // point at a key that was never written.
    if (auto st = store_api_key(db, secrets, id, normal); !st) return std::unexpected(st.error());
    auto n = db.execute("UPDATE providers SET secret_ref = ?2, updated_at = ?3 WHERE id = ?1", id, api_key_ref(id),
                        base::now_ms());
    if (!n) return std::unexpected(n.error());
  } else {
    // A key file left behind would be linked again by the next update, so a failed removal
    // is answered rather than passed over.
    if (auto st = remove_api_key(db, secrets, id); !st) return std::unexpected(st.error());
    // The reference is cleared only after the removal succeeded.
    auto n = db.execute("UPDATE providers SET secret_ref = NULL, updated_at = ?2 WHERE id = ?1", id, base::now_ms());
    if (!n) return std::unexpected(n.error());
  }
  return get_provider(db, secrets, id);
}

}  // namespace host::providers::repository
