/*
 * Reads provider records from the database and combines them with the config document, the secret
 * store and the model catalog. Single and list reads both go through query_records, which maps the
 * rows with read_provider_row and then lets complete_provider_record fill plug-in rows that have
 * no bindings. Lists are finally put in the user's order. Records say whether a secret is stored
 * but do not carry its text. The reference formats defined here are shared with the code that
 * writes secrets.
 */
#include "core/base/clock.hpp"
#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/order.hpp"
#include "domain/providers/repository.hpp"

namespace host::providers::repository {
namespace {

// read_provider_row reads these columns by position, for example 8 for secret_ref and 14 for
// owner_plugin_id. A column added in the middle would shift every later index, so new ones belong
// at the end.
constexpr db::SqlPiece kSelect =
    "SELECT id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
    "default_model_id, api_style, config_json, created_at, updated_at, owner_plugin_id FROM providers";

// Runs the statement with one bound id, or with no parameter when `id` is null. Each mapped row is
// itself a result, and one failed row fails the whole read. Completion runs in a second pass
// because it queries the same connection, after the provider rows have all been fetched.
Result<std::vector<ProviderRecord>> query_records(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                  db::Sql sql, const std::string* id) {
  auto map = [&](const db::Row& row) { return read_provider_row(row, secrets); };
  auto rows = id ? db.query_all(sql, map, *id) : db.query_all(sql, map);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProviderRecord> out;
  for (auto& r : *rows) {
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  for (auto& record : out)
    if (auto st = complete_provider_record(db, record); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

// Provider acme gives "secret:provider:acme:api_key". Stored secrets are found by this text, so a
// changed format would lose the ones already saved.
std::string api_key_ref(std::string_view provider_id) {
  return "secret:provider:" + std::string(provider_id) + ":api_key";
}
std::string oauth_ref(std::string_view provider_id) { return "secret:provider:" + std::string(provider_id) + ":oauth"; }

Result<ProviderRecord> read_provider_row(const db::Row& row, const secrets::SecretStore& secrets) {
  using namespace credentials;
  ProviderRecord r;
  const auto secret_ref = row.opt_text(8);
  r.id = row.text(0);
  const auto default_model = row.opt_text(9);
  // A null document is read as an empty object, so the readers below always get JSON text to work
  // on.
  const std::string config = row.is_null(11) ? std::string("{}") : row.text(11);
  r.models = catalog::read_model_bindings(config, default_model, r.id);
  // A key counts only when the row refers to it and the store has it. The OAuth credential has no
  // column and is looked up by its built reference, so it can be present while secret_ref is null.
  const bool key = secret_ref && secrets::has_secret(secrets, *secret_ref);
  r.hasOauth = secrets::has_secret(secrets, oauth_ref(r.id));
  r.hasSecret = key || r.hasOauth;
  r.name = row.text(1);
  r.vendorKey = row.text(2);
  r.type = row.text(3);
  r.protocol = row.text(4);
  r.enabled = row.int64(5) != 0;
  r.baseUrl = row.opt_text(6);
  r.authKind = row.text(7);
  r.oauthAccountLabel = read_oauth_account_label(config);
  r.headers = read_effective_headers(config);
  // The first binding takes precedence over the default_model_id column, which is used only when
  // the document has no bindings.
  r.defaultModelId = r.models.empty() ? default_model : std::optional<std::string>(r.models.front().id);
  r.apiStyle = row.opt_text(10);
  r.supportsReasoning = read_supports_reasoning(config);
  r.supportedThinkingLevels = catalog::supported_thinking_levels(config);
  r.contextWindow = read_token_limit(config, "contextWindow");
  r.maxOutputTokens = read_token_limit(config, "maxOutputTokens");
  r.temperature = read_float_limit(config, "temperature");
  r.ownerPluginId = row.opt_text(14);
  r.createdAt = base::format_rfc3339_ms(row.int64(12));
  r.updatedAt = base::format_rfc3339_ms(row.int64(13));
  return r;
}

Status complete_provider_record(db::DbConnection& db, ProviderRecord& record) {
  // Only plug-in rows without bindings are completed from the catalog; a user's provider without
  // models stays empty.
  if (!record.ownerPluginId || !record.models.empty()) return {};
  auto models = catalog::list_models(db, record.id);
  if (!models) return std::unexpected(models.error());
  record.models = catalog::bindings_from_catalog(*models);
  // A stored default is kept. Otherwise the first catalog model is taken, or none if the catalog
  // is empty too.
  if (!record.defaultModelId || record.defaultModelId->empty())
    record.defaultModelId = record.models.empty() ? std::nullopt : std::optional<std::string>(record.models.front().id);
  return {};
}

Result<std::optional<ProviderRecord>> get_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                   const std::string& id) {
  auto list = query_records(db, secrets, db::sql_join<kSelect, " WHERE id = ?1">, &id);
  if (!list) return std::unexpected(list.error());
  // No row is a normal answer, kept apart from a failed query.
  if (list->empty()) return std::optional<ProviderRecord>();
  return std::optional<ProviderRecord>(std::move(list->front()));
}

// Rows made in the same millisecond keep the order they were inserted in.
Result<std::vector<ProviderRecord>> list_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                   bool include_disabled) {
  auto list = query_records(db, secrets,
                            include_disabled ? db::sql_join<kSelect, " ORDER BY created_at ASC, rowid ASC">
                                             : db::sql_join<kSelect, " WHERE enabled = 1 ORDER BY created_at ASC, rowid ASC">,
                            nullptr);
  if (!list) return list;
  // The saved order is laid over the creation order, which providers missing from it keep among
  // themselves. An invalid order document fails the whole listing.
  if (auto st = order::sort_providers(db, *list); !st) return std::unexpected(st.error());
  return list;
}

// A missing row and a row without an owner both give none; callers that must tell them apart also
// ask provider_exists.
Result<std::optional<std::string>> provider_owner_plugin(db::DbConnection& db, const std::string& id) {
  auto owner = db.query_optional("SELECT owner_plugin_id FROM providers WHERE id = ?1",
                                 [](const db::Row& r) { return r.opt_text(0); }, id);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::optional<std::string>();
  return **owner;
}

Result<bool> provider_exists(db::DbConnection& db, const std::string& id) {
  // The mapped value is irrelevant; only the presence of a row is used.
  auto row = db.query_optional("SELECT 1 FROM providers WHERE id = ?1", [](const db::Row&) { return true; }, id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

}  // namespace host::providers::repository
