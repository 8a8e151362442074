/*
 * Creates, imports, updates, disables and deletes rows of the providers table together with the
 * secrets that belong to them. Create and import differ in where the id comes from and meet in
 * insert_new_provider; update reads the stored record first, patches the config document, settles
 * the key and then writes the row. Keys go through the secret store and not through the provider
 * statement, so the order is checks and document first, key second, row last. Failures travel back
 * as the error of the Result, and create, import and update return the record as read back after
 * the write.
 */
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/repository.hpp"
#include "domain/providers/write_steps.hpp"

namespace host::providers::repository {
namespace {

// The endpoint changed: a different trimmed base URL, or a different API style.
bool endpoint_changed(const ProviderRecord& stored, const records::ProviderUpdateInput& in) {
  // An absent field means "unchanged" and never counts as a change. A stored null compares as
  // empty text, so a blank base URL sent to a provider that has none is no change either.
  if (in.baseUrl && base::trim(*in.baseUrl) != base::trim(stored.baseUrl.value_or(""))) return true;
  return in.apiStyle && *in.apiStyle != stored.apiStyle.value_or("");
}

// Stands in for a missing defaultModelId: bindings a, b without a default give a. Without bindings
// the result is null, which an insert stores as null and an update takes as "keep the stored
// default".
std::optional<std::string> first_binding_id(const std::optional<std::vector<records::ModelBinding>>& models) {
  if (!models || models->empty()) return std::nullopt;
  return models->front().id;
}

}  // namespace

Result<ProviderRecord> create_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                       const records::ProviderCreateInput& input) {
  return insert_new_provider(db, secrets, base::new_random_uuid(), input, "provider missing after create");
}

Result<ProviderRecord> import_provider(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& id,
                                       const records::ProviderCreateInput& input) {
  // The limit counts bytes: 128 pass, 129 are refused. An id of blanks alone is refused too.
  if (id.size() > 128 || base::trim(id).empty()) return fail("PROVIDER_INVALID: provider id is invalid");
  // This check has to come before insert_new_provider, which writes the key under the id ahead of
  // the INSERT and removes it when the INSERT fails. Without it, importing an id that is taken
  // could replace and then delete the key of the existing provider.
  auto exists = provider_exists(db, id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return fail("PROVIDER_INVALID: provider already exists");
  return insert_new_provider(db, secrets, id, input, "provider missing after import");
}

// Keeps the row, its key and its document; only the enabled flag falls, and updated_at stays as it
// was.
Status disable_provider(db::DbConnection& db, const std::string& id) {
  return db::status_of(db.execute("UPDATE providers SET enabled = 0 WHERE id = ?1", id));
}

Result<ProviderRecord> insert_new_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                           const std::string& id, const records::ProviderCreateInput& in,
                                           std::string_view missing_text) {
  // Every check runs and the document is built before a key file is written.
  if (in.models)
    if (auto ok = credentials::check_alias_lengths(*in.models); !ok) return fail(ok.error());
  auto document = initial_document({in.supportsReasoning, in.supportedThinkingLevels, in.models, in.temperature,
                                    in.contextWindow, in.maxOutputTokens},
                                   in.oauthAccountLabel, in.headers);
  if (!document) return fail(document.error());
  // One reading of the clock serves created_at and updated_at, so both are equal on a new row.
  const std::int64_t now = base::now_ms();
  std::optional<std::string> secret_ref;
  // An absent or empty secretValue writes no key, and secret_ref then stays null in the row.
  if (in.secretValue && !in.secretValue->empty()) {
    auto stored = store_api_key(db, secrets, id, *in.secretValue);
    if (!stored) return std::unexpected(stored.error());
    secret_ref = api_key_ref(id);
  }
  // The lambda folds the insert and the read back into one result, so the key clean-up after it
  // stands in one place and the caller still gets the first error.
  auto inserted = [&]() -> Result<ProviderRecord> {
    auto n = db.execute(
        "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
        "api_style, default_model_id, config_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
        id, in.name, in.vendorKey.value_or("custom"), in.type.value_or("openai_compatible"),
        in.protocol.value_or("openai_compatible"), in.baseUrl, in.authKind.value_or("api_key_and_base_url"),
        secret_ref, in.apiStyle, in.defaultModelId ? in.defaultModelId : first_binding_id(in.models), *document, now);
    if (!n) return std::unexpected(n.error());
    auto record = get_provider(db, secrets, id);
    if (!record) return std::unexpected(record.error());
    if (!*record) return fail(std::string(missing_text));
    return std::move(**record);
  }();
  // A key written for a row that never came to be would be picked up by a later row of that id.
  if (!inserted && secret_ref) (void)remove_api_key(db, secrets, id);
  return inserted;
}

Result<std::optional<ProviderRecord>> update_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                      const records::ProviderUpdateInput& in) {
  auto current = get_provider(db, secrets, in.id);
  if (!current) return std::unexpected(current.error());
  // An unknown id is no error: the empty optional tells the caller that there was nothing to
  // update.
  if (!*current) return std::optional<ProviderRecord>();
  const ProviderRecord& stored = **current;
  // Plugin-owned providers are turned away before the document, the key or the row is touched.
  if (stored.ownerPluginId)
    return fail("PROVIDER_OWNED_BY_PLUGIN: provider " + in.id + " belongs to plugin " + *stored.ownerPluginId);
  if (in.models)
    if (auto ok = credentials::check_alias_lengths(*in.models); !ok) return fail(ok.error());
  auto config = db.query_row("SELECT config_json FROM providers WHERE id = ?1",
                             [](const db::Row& r) { return r.text(0); }, in.id);
  if (!config) return std::unexpected(config.error());
  // The stored bindings are checked only when the patch replaces them; a patch of other settings
  // goes on without this check.
  if (in.models)
    if (auto degraded = catalog::check_model_bindings(*config)) return fail(*degraded);
  const bool changed_endpoint = endpoint_changed(stored, in);
  const std::string ref = api_key_ref(in.id);
  // Looks at the auth kind that will hold after the update, the patch's value before the stored
  // one. A stored "none" with no authKind in the patch still gives true, and a secretValue sent
  // along is then not stored.
  const bool no_key = in.authKind.value_or(stored.authKind) == "none";

  // The document first, so that a refused patch writes no key.
  auto merged = update_document(*config, {in.supportsReasoning, in.supportedThinkingLevels, in.models, in.temperature,
                                          in.contextWindow, in.maxOutputTokens},
                                in.oauthAccountLabel, in.headers);
  if (!merged) return fail(merged.error());

  // Stays null when there is neither a key in the store nor a new one in the input; the UPDATE
  // then keeps the secret_ref it finds.
  std::optional<std::string> store_ref;
  if (!no_key) {
    if (secrets::has_secret(secrets, ref)) store_ref = ref;
    if (in.secretValue && !in.secretValue->empty()) {
      auto st = store_api_key(db, secrets, in.id, *in.secretValue);
      if (!st) return std::unexpected(st.error());
      store_ref = ref;
    }
  } else if (auto st = remove_api_key(db, secrets, in.id); !st) {
    return std::unexpected(st.error());
  }

  // Null means that the patch does not mention the flag, which must stay distinct from 0 for the
  // COALESCE below.
  std::optional<std::int64_t> enabled;
  if (in.enabled) enabled = *in.enabled ? 1 : 0;
  // A null parameter keeps its column through COALESCE, while an empty string is a value and
  // overwrites it. COALESCE cannot set a column to null, which is why secret_ref has its own CASE:
  // no_key as ?14 clears it. A null *merged leaves config_json as it is.
  auto n = db.execute(
      "UPDATE providers SET name = COALESCE(?1, name), vendor_key = COALESCE(?2, vendor_key), "
      "type = COALESCE(?3, type), protocol = COALESCE(?4, protocol), base_url = COALESCE(?5, base_url), "
      "auth_kind = COALESCE(?6, auth_kind), default_model_id = COALESCE(?7, default_model_id), "
      "api_style = COALESCE(?8, api_style), enabled = COALESCE(?9, enabled), "
      "secret_ref = CASE WHEN ?14 THEN NULL ELSE COALESCE(?10, secret_ref) END, "
      "config_json = COALESCE(?11, config_json), updated_at = ?12 WHERE id = ?13",
      in.name, in.vendorKey, in.type, in.protocol, in.baseUrl, in.authKind,
      in.defaultModelId ? in.defaultModelId : first_binding_id(in.models), in.apiStyle, enabled, store_ref, *merged,
      base::now_ms(), in.id, no_key);
  if (!n) return std::unexpected(n.error());

  // stored was read before the UPDATE and still holds the old bindings, which is what the
  // comparison needs.
  if (in.models) {
    auto gone = catalog::removed_binding_ids(stored.models, *in.models);
    if (auto d = catalog::delete_models(db, in.id, gone); !d) return std::unexpected(d.error());
  }
  // Models discovered at the old endpoint are pruned, except for the ids still bound: those of the
  // patch if it brings models, otherwise the stored ones.
  if (changed_endpoint) {
    std::vector<std::string> keep;
    for (const auto& b : in.models ? *in.models : stored.models) keep.push_back(b.id);
    if (auto p = catalog::prune_discovered_models(db, in.id, keep); !p) return std::unexpected(p.error());
  }
  return get_provider(db, secrets, in.id);
}

// Puts the owner check in front of delete_provider_rows, which makes no such check itself and
// deletes whatever id it is given.
Result<bool> delete_provider(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& id) {
  auto owner = provider_owner_plugin(db, id);
  if (!owner) return std::unexpected(owner.error());
  if (*owner) return fail("PROVIDER_OWNED_BY_PLUGIN: provider " + id + " belongs to plugin " + **owner);
  return delete_provider_rows(db, secrets, id);
}

// Both references are cleared, whichever kind of login the provider used. The secrets go before
// the row: if one cannot be removed, the row is still there and the deletion can be repeated. The
// result is false when no row had the id.
Result<bool> delete_provider_rows(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& id) {
  for (const std::string& ref : {api_key_ref(id), oauth_ref(id)})
    if (auto st = remove_secret(db, secrets, ref); !st) return std::unexpected(st.error());
  auto n = db.execute("DELETE FROM providers WHERE id = ?1", id);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace host::providers::repository
