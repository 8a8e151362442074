#pragma once
// The stored sync settings: one document in the key-value store, loaded, changed and saved
// whole by every caller while it holds the HostState lock; and the failure bookkeeping
// and folder mappings kept in it.
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "services/config_sync/domains/key_filters.hpp"
#include "services/config_sync/domains/logical_ids.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync {

inline constexpr std::string_view kSettingsNamespace = "configSyncS3";
inline constexpr std::string_view kSettingsKey = "config";
inline constexpr std::string_view kSettingsFormat = "yorl-work-config-sync-s3";
inline constexpr std::uint32_t kSettingsVersion = 1;

// Adds the six connection members to the settings object itself (there is no nested object).
void serialize_s3_connection(const records::S3Connection& connection, nlohmann::json& object);
// {"secretAccessKey":…,"sessionToken":…|null}, compact, both members always present.
void serialize_connection_credentials(const records::ConnectionCredentials& credentials, std::string& out);

// The secret references of a device's sync set-up.
std::string connection_secret_ref(std::string_view state_id);
std::string vault_key_secret_ref(std::string_view vault_id);

}  // namespace host::config_sync

namespace host::config_sync::engine {

// Object form only. Own members are decoded and checked first, then the connection's.
records::FromValue<records::StoredConfig> parse_stored_config(const nlohmann::json& value);
// Every member written; the value sorts its members by name.
nlohmann::json serialize_stored_config(const records::StoredConfig& settings);

// None when sync is not configured.
Result<std::optional<records::StoredConfig>> load_stored_config(state::HostState& host) REQUIRES(host_state_lock);
Status save_stored_config(state::HostState& host, const records::StoredConfig& settings) REQUIRES(host_state_lock);
Status delete_stored_config(state::HostState& host) REQUIRES(host_state_lock);
// "CONFIG_SYNC_LOCKED: sync is not configured" when nothing is stored.
Result<std::string> stored_vault_id(state::HostState& host) REQUIRES(host_state_lock);

// Drops category names that are not among the ten.
void extract_unknown_categories(std::map<std::string, bool>& categories);

// A walk that takes out every entry whose key is not in `keep`; the set is only read and
// must outlive the walk.
template <typename Map>
domains::ExtractWalk<Map> extract_unlisted_entries(Map& map, const std::set<std::string>& keep) {
  return {map, [&keep](std::string_view key) { return keep.find(std::string(key)) != keep.end(); }};
}

// The class of the failure's own (outermost) message and its first 500 characters.
void record_sync_error(records::StoredConfig& settings, const Error& error);
void clear_sync_error(records::StoredConfig& settings);

domains::LocalPathMappings collect_path_mappings(const records::StoredConfig& settings);

}  // namespace host::config_sync::engine
