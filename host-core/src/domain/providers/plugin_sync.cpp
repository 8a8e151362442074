/*
 * Mirrors the providers plug-ins declare into the providers table and removes the rows that are no
 * longer declared. sync_plugin_providers handles one plug-in and sync_all_plugin_providers the
 * whole registry; both read the declarations and pass them to upsert_plugin_providers, which
 * writes each one through upsert_one before deleting leftovers. Ownership rests on
 * owner_plugin_id: a row of the user or of another plug-in is refused, not overwritten. No
 * transaction is opened here, so steps done before a failure are not undone by this code.
 */
#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/plugin_providers.hpp"
#include "domain/providers/repository.hpp"
#include "domain/providers/write_steps.hpp"

namespace host::plugins::providers {
namespace {

namespace catalog = host::providers::catalog;
namespace repo = host::providers::repository;

// The parts of an existing row that upsert_one must know before it overwrites them.
struct StoredRow {
  std::string config;
  std::optional<std::string> secret_ref;
  std::optional<std::string> base_url;
  std::optional<std::string> api_style;
};


std::shared_ptr<spdlog::logger> log() { return logging::get(logging::kHostTarget); }

// One declaration written; the caller counts it.
Status upsert_one(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& plugin_id,
                  const PluginProviderContribution& p, bool enabled, std::int64_t now) {
  const std::string id = "plugin:" + plugin_id + ":" + p.id;
  auto owner = repo::provider_owner_plugin(db, id);
  if (!owner) return std::unexpected(owner.error());
  // Ids can meet across plug-ins: plug-in "a" with entry "b:c" and plug-in "a:b" with entry "c"
  // both give "plugin:a:b:c". The first owner keeps the row.
  if (*owner && **owner != plugin_id)
    return fail("PLUGIN_INVALID: provider " + id + " is owned by plugin " + **owner + ", not " + plugin_id);
  // provider_owner_plugin answers none both for a missing row and for a row without an owner, so
  // existence is asked separately. Only a missing row may be created.
  if (!*owner) {
    auto exists = repo::provider_exists(db, id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return fail("PLUGIN_INVALID: provider " + id + " already exists and is not owned by " + plugin_id);
  }
  auto stored = db.query_optional(
      "SELECT config_json, secret_ref, base_url, api_style FROM providers WHERE id = ?1",
      [](const db::Row& r) { return StoredRow{r.text(0), r.opt_text(1), r.opt_text(2), r.opt_text(3)}; }, id);
  if (!stored) return std::unexpected(stored.error());
  const auto bindings = host::providers::credentials::normalize_model_bindings(p.models);
  // Surrounding blanks do not count as a change, and a null base URL equals an empty one. A new
  // row is never a changed endpoint.
  const bool changed_endpoint =
      *stored && (base::trim((*stored)->base_url.value_or("")) != base::trim(p.baseUrl.value_or("")) ||
                  (*stored)->api_style.value_or("") != p.apiStyle);
  const std::string document = *stored ? (*stored)->config : std::string("{}");

  // Finds the models the stored document binds but the declaration no longer names, and deletes
  // them. It works on the old document, so it has to come before the row is overwritten. Ids are
  // compared without ASCII case: a stored "Model-A" is kept when "model-a" is declared.
  std::vector<std::string> declared;
  for (const auto& b : bindings) declared.push_back(base::ascii_lower(b.id));
  std::vector<std::string> dropped;
  for (const auto& b : catalog::read_model_bindings(document, std::nullopt, id))
    if (std::find(declared.begin(), declared.end(), base::ascii_lower(b.id)) == declared.end()) dropped.push_back(b.id);
  if (auto n = catalog::delete_models(db, id, dropped); !n) return std::unexpected(n.error());

  auto written = catalog::write_model_bindings(document, bindings);
  if (!written) return fail(written.error());

  // The update below assigns secret_ref, so the stored value is carried over; otherwise each sync
  // would unlink the user's key.
  std::optional<std::string> secret_ref = *stored ? (*stored)->secret_ref : std::nullopt;
  // Credentials that do not fit the auth kind are removed: api_key drops the OAuth credential and
  // keeps the key, oauth drops the key and keeps the credential, none drops both. A failed removal
  // returns before the row is written.
  if (p.authKind == "api_key") {
    if (auto st = repo::remove_secret(db, secrets, repo::oauth_ref(id)); !st) return st;
  } else {
    if (secret_ref)
      if (auto st = repo::remove_api_key(db, secrets, id); !st) return st;
    secret_ref.reset();
    if (p.authKind == "none")
      if (auto st = repo::remove_secret(db, secrets, repo::oauth_ref(id)); !st) return st;
  }

  // The first declared model is the default; without models the column becomes null.
  std::optional<std::string> default_model;
  if (!bindings.empty()) default_model = bindings.front().id;
  // created_at is absent from the update list, so a refresh keeps the original creation time. The
  // final WHERE repeats the ownership rule inside the statement: a conflicting row with another
  // owner, or with a null one, is left unchanged.
  auto n = db.execute(
      "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
      "api_style, default_model_id, config_json, created_at, updated_at, owner_plugin_id) "
      "VALUES (?1, ?2, ?3, 'openai_compatible', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, vendor_key = excluded.vendor_key, "
      "protocol = excluded.protocol, enabled = excluded.enabled, base_url = excluded.base_url, "
      "auth_kind = excluded.auth_kind, api_style = excluded.api_style, default_model_id = excluded.default_model_id, "
      "config_json = excluded.config_json, owner_plugin_id = excluded.owner_plugin_id, "
      "secret_ref = excluded.secret_ref, updated_at = excluded.updated_at "
      "WHERE providers.owner_plugin_id = excluded.owner_plugin_id",
      id, p.name, p.vendorKey, std::string(protocol_of(p.apiStyle)), std::int64_t(enabled ? 1 : 0), p.baseUrl,
      p.authKind, secret_ref, p.apiStyle, default_model, *written, now, plugin_id);
  if (!n) return std::unexpected(n.error());

  // Models discovered at the old endpoint may not exist at the new one, so they are pruned, with
  // the declared ids passed as the ones to keep.
  if (changed_endpoint) {
    std::vector<std::string> keep;
    for (const auto& b : bindings) keep.push_back(b.id);
    if (auto pruned = catalog::prune_discovered_models(db, id, keep); !pruned) return std::unexpected(pruned.error());
  }
  return {};
}

}  // namespace

Result<std::int64_t> upsert_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                             const std::string& plugin_id,
                                             const std::vector<PluginProviderContribution>& providers, bool enabled) {
  // One timestamp serves the whole batch, so new rows of a plug-in tie on created_at and are
  // listed in insertion order.
  const std::int64_t now = base::now_ms();
  std::int64_t count = 0;
  for (const auto& p : providers) {
    // The first failure ends the batch before the deletion step, so a half-written declaration
    // never leads to rows being removed.
    if (auto st = upsert_one(db, secrets, plugin_id, p, enabled, now); !st) return std::unexpected(st.error());
    ++count;
  }
  const auto declared = collect_provider_ids(plugin_id, providers);
  auto owned = list_plugin_provider_ids(db, plugin_id);
  if (!owned) return std::unexpected(owned.error());
  // Rows the plug-in owns but no longer declares are deleted. With an empty declaration that is
  // every row it owns.
  for (const auto& id : *owned) {
    if (std::find(declared.begin(), declared.end(), id) != declared.end()) continue;
    if (auto gone = repo::delete_provider_rows(db, secrets, id); !gone) return std::unexpected(gone.error());
  }
  // Counts the declarations written; deleted rows are not included.
  return count;
}

Result<std::int64_t> sync_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                           const PluginRegistryView& registry, const std::string& plugin_id,
                                           bool enabled) {
  auto declared = read_declared_providers(registry, plugin_id);
  if (!declared) return std::unexpected(declared.error());
  // Without a manifest the existing rows stay as they are, and zero is reported.
  if (!*declared) return 0;
  return upsert_plugin_providers(db, secrets, plugin_id, **declared, enabled);
}

Result<std::int64_t> sync_all_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                               const PluginRegistryView& registry) {
  std::int64_t total = 0;
  const auto plugins = registry.plugins();
  // A failure in one plug-in is logged and skipped so that the others still sync. The clean-up
  // further down is stricter: an error there ends the call.
  for (const auto& plugin : plugins) {
    auto declared = read_declared_providers(registry, plugin.id);
    if (!declared) {
      log()->warn("plugin manifest unreadable; providers left as they are plugin={} error={}", plugin.id,
                  declared.error().message);
      continue;
    }
    if (!*declared) continue;
    auto n = upsert_plugin_providers(db, secrets, plugin.id, **declared, plugin.enabled);
    if (!n) {
      log()->warn("plugin provider sync failed plugin={} error={}", plugin.id, n.error().message);
      continue;
    }
    total += *n;
  }
  // A registry that exists but could not be read says nothing about which plug-ins are gone.
  if (!registry.was_read()) return total;
  auto owners = db.query_all("SELECT DISTINCT owner_plugin_id FROM providers WHERE owner_plugin_id IS NOT NULL",
                             [](const db::Row& r) { return r.text(0); });
  if (!owners) return std::unexpected(owners.error());
  for (const auto& owner : *owners) {
    // A disabled plug-in is still registered, so its rows survive here with enabled set to 0.
    if (std::any_of(plugins.begin(), plugins.end(), [&](const auto& p) { return p.id == owner; })) continue;
    log()->warn("removing provider rows of an unregistered plugin plugin={}", owner);
    auto n = remove_plugin_providers(db, secrets, owner);
    if (!n) return std::unexpected(n.error());
    // The total mixes both kinds of work: three declarations written and two rows removed give 5.
    total += *n;
  }
  return total;
}

Result<std::vector<std::string>> list_plugin_provider_ids(db::DbConnection& db, const std::string& plugin_id) {
  return db.query_all("SELECT id FROM providers WHERE owner_plugin_id = ?1", [](const db::Row& r) { return r.text(0); },
                      plugin_id);
}

Result<std::int64_t> remove_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                             const std::string& plugin_id) {
  auto ids = list_plugin_provider_ids(db, plugin_id);
  if (!ids) return std::unexpected(ids.error());
  // The ids were collected beforehand, so deleting does not disturb the query. Rows left after a
  // failure keep their owner, and a later call finds them again.
  for (const auto& id : *ids)
    if (auto gone = repo::delete_provider_rows(db, secrets, id); !gone) return std::unexpected(gone.error());
  return static_cast<std::int64_t>(ids->size());
}

// Switches all rows of the plug-in in one statement without reading its manifest, so it also works
// when the manifest cannot be read.
Result<std::int64_t> set_plugin_providers_enabled(db::DbConnection& db, const std::string& plugin_id, bool enabled) {
  return db.execute("UPDATE providers SET enabled = ?1, updated_at = ?2 WHERE owner_plugin_id = ?3",
                    std::int64_t(enabled ? 1 : 0), base::now_ms(), plugin_id);
}

}  // namespace host::plugins::providers
