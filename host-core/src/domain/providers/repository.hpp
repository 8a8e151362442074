#pragma once
// The providers table: provider records read, created, patched and deleted; presets, the
// key-only change, the import of configuration sync. Rows a plug-in declared refuse the
// user's update and delete (PROVIDER_OWNED_BY_PLUGIN) but still take a key.
// It owns the providers, models and secrets_meta rows and the API keys in the secret store.
// Every call takes the read-write connection, so the caller holds the HostState lock; an API
// key is never returned or logged, only whether one is stored.
#include <optional>
#include <string>
#include <vector>

#include "stores/db/connection.hpp"
#include "core/records/providers.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::providers::repository {

using records::ProviderRecord;

// The secret references of a provider's API key and OAuth credential.
std::string api_key_ref(std::string_view provider_id);
std::string oauth_ref(std::string_view provider_id);

Result<std::optional<ProviderRecord>> get_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                   const std::string& id);
// In the user's saved order; with include_disabled false only the enabled rows.
Result<std::vector<ProviderRecord>> list_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                   bool include_disabled);
Result<ProviderRecord> create_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                       const records::ProviderCreateInput& input);
// None when no row has the id; nothing is written then.
Result<std::optional<ProviderRecord>> update_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                      const records::ProviderUpdateInput& input);
Result<bool> delete_provider(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& id);
// The delete without the ownership check: both secrets, their metadata rows, then the row.
Result<bool> delete_provider_rows(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& id);
Result<std::optional<std::string>> provider_owner_plugin(db::DbConnection& db, const std::string& id);
Result<bool> provider_exists(db::DbConnection& db, const std::string& id);

Result<ProviderRecord> ensure_preset_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                              const records::EnsurePresetInput& input);
Result<std::optional<ProviderRecord>> set_provider_secret(db::DbConnection& db, const secrets::SecretStore& secrets,
                                                          const std::string& id, const std::optional<std::string>& key);
Result<ProviderRecord> import_provider(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& id,
                                       const records::ProviderCreateInput& input);
// Turns the row off without touching its key: configuration sync stores a provider that
// arrived without the key it had this way.
Status disable_provider(db::DbConnection& db, const std::string& id);

// The row mapper of the provider select, and the completion of plug-in rows without bindings.
Result<ProviderRecord> read_provider_row(const db::Row& row, const secrets::SecretStore& secrets);
Status complete_provider_record(db::DbConnection& db, ProviderRecord& record);

}  // namespace host::providers::repository
