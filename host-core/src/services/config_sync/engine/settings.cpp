/*
 * Keeps the sync settings as one JSON value in the key-value store and translates between that
 * value and the record. The connection has a codec of its own but shares the same flat object, so
 * reading and writing each take two steps that must stay in pair. The functions that record or
 * clear an error change only the record in memory; a caller has to save it for the change to last.
 * Those that use the database need the host state lock held.
 */
#include "services/config_sync/engine/settings.hpp"

#include "core/base/utf8.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/domains/key_filters.hpp"
#include "stores/db/kv.hpp"
#include "core/records/direct_text.hpp"

namespace host::config_sync {

void serialize_s3_connection(const records::S3Connection& c, nlohmann::json& object) {
  // The connection members sit beside the settings' own.
  object.update(records::encode(c));
}

void serialize_connection_credentials(const records::ConnectionCredentials& credentials, std::string& out) {
  records::append_direct_record(out, credentials);
}

// Built from the state id alone, so the same id gives the same name each time: "s1" becomes
// "secret:config-sync:s3:s1:connection". The vault key's name below depends on the vault id
// instead.
std::string connection_secret_ref(std::string_view state_id) {
  return "secret:config-sync:s3:" + std::string(state_id) + ":connection";
}

std::string vault_key_secret_ref(std::string_view vault_id) {
  return "secret:config-sync:" + std::string(vault_id) + ":vault-key";
}

}  // namespace host::config_sync

namespace host::config_sync::engine {
namespace {

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Sorts a message into a small set of codes. The tests run in order and the first match decides,
// so the searches for "authentication", 401 and 403 anywhere in the text come before the offline
// prefixes. A message that matches nothing, such as one starting with
// "CONFIG_SYNC_LIMIT_EXCEEDED", becomes "ERROR".
std::string_view error_class(std::string_view m) {
  if (starts(m, "CONFIG_SYNC_UNSUPPORTED") || starts(m, "CONFIG_SYNC_REDIRECT")) return "UNSUPPORTED_SERVER";
  if (starts(m, "CONFIG_SYNC_CONFLICT")) return "CONFLICT";
  if (starts(m, "CONFIG_SYNC_AUTH") || starts(m, "CONFIG_SYNC_PERMISSION") || starts(m, "CONFIG_SYNC_CRYPTO") ||
      m.find("401 Unauthorized") != std::string_view::npos || m.find("403 Forbidden") != std::string_view::npos ||
      m.find("authentication") != std::string_view::npos)
    return "AUTH_REQUIRED";
  // These prefixes include the colon, so a longer code that merely begins with the same words does
  // not count as offline.
  if (starts(m, "CONFIG_SYNC_NETWORK:") || starts(m, "CONFIG_SYNC_TIMEOUT:") || starts(m, "CONFIG_SYNC_SERVER:") ||
      starts(m, "CONFIG_SYNC_RATE_LIMIT:"))
    return "OFFLINE";
  if (starts(m, "CONFIG_SYNC_LOCKED")) return "LOCKED";
  return "ERROR";
}

}  // namespace

// Reads the same object twice, once for the settings' own members and once for the connection
// beside them. Failure of either fails the whole, so no record with a half-read connection is
// returned.
records::FromValue<records::StoredConfig> parse_stored_config(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(records::invalid_type(records::describe_value(value), "struct StoredConfig"));
  auto settings = records::Codec<records::StoredConfig>::object_from_value(value);
  if (!settings) return settings;
  auto connection = records::read_s3_connection(value);
  if (!connection) return std::unexpected(std::move(connection.error()));
  settings->connection = std::move(*connection);
  return settings;
}

// The connection is laid over the encoded settings, and a member present in both would take the
// connection's value.
nlohmann::json serialize_stored_config(const records::StoredConfig& settings) {
  nlohmann::json out = records::encode(settings);
  serialize_s3_connection(settings.connection, out);
  return out;
}

Result<std::optional<records::StoredConfig>> load_stored_config(state::HostState& host) REQUIRES(host_state_lock) {
  auto row = db::repositories::kv_get(host.db, std::string(kSettingsNamespace), std::string(kSettingsKey));
  if (!row) return std::unexpected(row.error());
  // No row means that sync was never set up or was deleted. That is an empty result and not an
  // error, so callers have to test both levels.
  if (!*row) return std::nullopt;
  auto settings = parse_stored_config(**row);
  if (!settings) return std::unexpected(sync_error(std::move(settings.error())).context("decode config sync settings"));
  // Format and version must match exactly; settings of another version are refused, not converted.
  if (settings->format != kSettingsFormat || settings->version != kSettingsVersion)
    return sync_fail("CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings");
  extract_unknown_categories(settings->categories);
  return std::optional<records::StoredConfig>(std::move(*settings));
}

Status save_stored_config(state::HostState& host, const records::StoredConfig& settings) REQUIRES(host_state_lock) {
  return db::repositories::kv_put(host.db, std::string(kSettingsNamespace), std::string(kSettingsKey),
                                  serialize_stored_config(settings));
}

Status delete_stored_config(state::HostState& host) REQUIRES(host_state_lock) {
  return db::repositories::kv_delete(host.db, std::string(kSettingsNamespace), std::string(kSettingsKey));
}

// Here missing settings are an error, because a caller asking for the vault id cannot go on
// without one.
Result<std::string> stored_vault_id(state::HostState& host) REQUIRES(host_state_lock) {
  auto settings = load_stored_config(host);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return sync_fail("CONFIG_SYNC_LOCKED: sync is not configured");
  return (*settings)->vaultId;
}

void extract_unknown_categories(std::map<std::string, bool>& categories) {
  domains::ExtractWalk(categories, [](std::string_view name) { return domains::is_category_name(name); }).drain();
}

// The code is derived from the full message, while the stored text is cut to a limited prefix. The
// retry time and count are left alone.
void record_sync_error(records::StoredConfig& settings, const Error& error) {
  const std::string& message = error.message;
  settings.lastErrorCode = std::string(error_class(message));
  settings.lastError = message.substr(0, base::prefix_bytes(message, 500));
}

// Clears the retry schedule together with the error, so a later failure starts counting from 0.
void clear_sync_error(records::StoredConfig& settings) {
  settings.lastError.reset();
  settings.lastErrorCode.reset();
  settings.nextRetryAt.reset();
  settings.retryCount = 0;
}

// Turns the stored maps round, from id to folder into folder to id, for lookup by path. A group
// "g1" with folders "/a" and "/b" gives two entries that both lead to "g1". If two ids name the
// same folder, the one visited last is kept.
domains::LocalPathMappings collect_path_mappings(const records::StoredConfig& settings) {
  domains::LocalPathMappings out;
  for (const auto& [id, folder] : settings.projectMappings) out.projects[folder] = id;
  for (const auto& [id, folders] : settings.projectGroupMappings)
    for (const auto& folder : folders) out.groups[folder] = id;
  return out;
}

}  // namespace host::config_sync::engine
