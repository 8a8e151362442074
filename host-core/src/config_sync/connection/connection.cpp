/*
 * Turns the parameters of a connection request into a sync configuration, and a configuration with
 * its credentials into an S3 client. Parsing lays the request over the previous configuration, so
 * a member left out keeps its old value. The secret key and session token travel apart from the
 * configuration: they are merged from the request and the secret store, or loaded under a name
 * made from the configuration's stateId. Nothing here saves a configuration or a secret; callers
 * get the values back.
 */
#include "config_sync/connection/connection.hpp"

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "config_sync/crypto/failure.hpp"
#include "config_sync/crypto/primitives.hpp"
#include "config_sync/domains/domains.hpp"
#include "config_sync/engine/settings.hpp"
#include "secrets/secrets.hpp"
#include "records/json_member.hpp"
#include "settings/app_settings.hpp"

namespace host::config_sync {
namespace {

using nlohmann::json;

using records::member;

// Only an absent member takes the fallback; one of another type is an error, so a mistyped flag is
// not silently replaced by the old setting.
Result<bool> read_flag(const json& params, std::string_view name, bool fallback) {
  const json* v = member(params, name);
  if (!v) return fallback;
  if (!v->is_boolean()) return sync_fail("CONFIG_SYNC_INVALID: " + std::string(name) + " must be a boolean");
  return v->get<bool>();
}

// Closing slashes always go, opening ones only when `leading` is set: `/team/config//` becomes
// `team/config`. Text made only of slashes ends up empty.
std::string strip_slashes(std::string text, bool leading) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (leading) text.erase(0, text.find_first_not_of('/') == std::string::npos ? text.size() : text.find_first_not_of('/'));
  return text;
}

}  // namespace

// A member that is present but blank comes back as empty text, not as the fallback, so callers
// that need a value must check for it. The fallback is returned untrimmed.
Result<std::string> read_text_member(const json& params, std::string_view name, std::string_view fallback) {
  const json* v = member(params, name);
  if (!v) return std::string(fallback);
  if (!v->is_string()) return sync_fail("CONFIG_SYNC_INVALID: " + std::string(name) + " must be text");
  return std::string(base::trim(v->get_ref<const std::string&>()));
}

Result<records::S3Connection> parse_s3_connection(const std::optional<records::S3Connection>& stored,
                                                  const json& params) {
  // Without a stored connection the endpoint, bucket and access key ID default to empty, which the
  // check at the end refuses unless the request gives them.
  const records::S3Connection defaults =
      stored.value_or(records::S3Connection{"", "us-east-1", "", "yorl-vode/config", "", true});
  records::S3Connection out;
  // Each row ties a member name to the field it fills and the default it falls back on. The row
  // order decides which bad member is reported first.
  const std::pair<const char*, std::pair<std::string*, const std::string*>> texts[] = {
      {"endpoint", {&out.endpoint, &defaults.endpoint}},       {"region", {&out.region, &defaults.region}},
      {"bucket", {&out.bucket, &defaults.bucket}},             {"prefix", {&out.prefix, &defaults.prefix}},
      {"accessKeyId", {&out.accessKeyId, &defaults.accessKeyId}},
  };
  for (const auto& [name, slot] : texts) {
    auto value = read_text_member(params, name, *slot.second);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot.first = std::move(*value);
  }
  // Connections are later compared with ==, so slashes are settled here: an endpoint retyped with
  // a closing slash still counts as the same one.
  out.endpoint = strip_slashes(std::move(out.endpoint), false);
  out.prefix = strip_slashes(std::move(out.prefix), true);
  auto path_style = read_flag(params, "pathStyle", defaults.pathStyle);
  if (!path_style) return std::unexpected(std::move(path_style.error()));
  out.pathStyle = *path_style;
  // Checked after the stripping, so an endpoint of slashes alone fails too. An empty prefix is
  // allowed.
  if (out.endpoint.empty() || out.region.empty() || out.bucket.empty() || out.accessKeyId.empty())
    return sync_fail("CONFIG_SYNC_INVALID: S3 endpoint, region, bucket and access key ID are required");
  return out;
}

Result<records::StoredConfig> parse_sync_configuration(const std::optional<records::StoredConfig>& previous,
                                                       const json& params, const records::VaultHeader& header) {
  if (!params.is_object()) return sync_fail("CONFIG_SYNC_INVALID: configuration must be an object");
  // Presence alone is refused, even when the value is null.
  for (const char* legacy : {"username", "appPassword", "directory", "remoteMode"})
    if (params.contains(legacy)) return sync_fail("CONFIG_SYNC_INVALID: legacy connection fields are no longer supported");

  auto connection = parse_s3_connection(previous ? std::optional(previous->connection) : std::nullopt, params);
  if (!connection) return std::unexpected(std::move(connection.error()));

  auto label = read_text_member(params, "deviceLabel", previous ? previous->deviceLabel : "This device");
  if (!label) return std::unexpected(std::move(label.error()));
  // The limit counts bytes, not characters: 50 characters of three bytes each make 150 and are
  // refused.
  if (label->empty() || label->size() > 128)
    return sync_fail("CONFIG_SYNC_INVALID: device label must contain 1 to 128 bytes");

  records::SyncMode mode = previous ? previous->mode : records::SyncMode::sync;
  if (const json* m = member(params, "mode")) {
    // A value that is not a string equals neither name and ends in the same error as an unknown
    // mode.
    if (*m == "sync")
      mode = records::SyncMode::sync;
    else if (*m == "backup")
      mode = records::SyncMode::backup;
    else
      return sync_fail("CONFIG_SYNC_INVALID: unsupported configuration mode");
  }
  // Decides whether this is the same sync carried on or a new one. Changing the label, flags or
  // categories does not break it; changing the connection or the mode does.
  const bool continued = previous && previous->connection == *connection && previous->mode == mode;

  auto include_memory = read_flag(params, "includeMemory", previous && previous->includeMemory);
  if (!include_memory) return std::unexpected(std::move(include_memory.error()));
  auto include_secrets = read_flag(params, "includeSecrets", previous && previous->includeSecrets);
  if (!include_secrets) return std::unexpected(std::move(include_secrets.error()));

  std::map<std::string, bool> categories = previous ? previous->categories : domains::default_categories();
  if (const json* c = member(params, "categories")) {
    if (!c->is_object()) return sync_fail("CONFIG_SYNC_INVALID: categories must be an object");
    // The value tree keeps members in name order, the order they are examined in.
    for (const auto& [name, value] : c->items()) {
      if (!domains::is_category_name(name)) return sync_fail("CONFIG_SYNC_INVALID: unsupported configuration category");
      if (!value.is_boolean()) return sync_fail("CONFIG_SYNC_INVALID: category selection must be a boolean");
      // Only the categories named in the request change; the others keep their previous or default
      // choice.
      categories[name] = value.get<bool>();
    }
  }
  // Written after the request's own categories, so these two entries always agree with
  // includeSecrets and includeMemory, whatever the map said.
  categories["credentials"] = *include_secrets;
  categories["memory"] = *include_memory;

  auto automatic = read_flag(params, "automaticSync", previous ? previous->automaticSync : true);
  if (!automatic) return std::unexpected(std::move(automatic.error()));

  records::StoredConfig out;
  out.format = std::string(kSettingsFormat);
  out.version = kSettingsVersion;
  out.connection = std::move(*connection);
  out.mode = mode;
  // Stored credentials are looked up by this id, so after a change of connection or mode they must
  // be saved under the new one before load_s3_credentials can find them.
  out.stateId = continued ? previous->stateId : base::new_random_uuid();
  out.deviceLabel = std::move(*label);
  // The device keeps its id across changes of connection and mode, unlike stateId.
  out.deviceId = previous ? previous->deviceId : base::new_random_uuid();
  out.categories = std::move(categories);
  out.includeSecrets = *include_secrets;
  out.includeMemory = *include_memory;
  out.automaticSync = *automatic;
  out.enabled = true;
  out.paused = previous && previous->paused;
  out.vaultId = header.vaultId;
  out.vaultHeader = header;
  out.retryCount = 0;
  // This history describes exchanges with the old connection and mode. For a new sync it stays at
  // its defaults, so the last revision of another bucket is not carried over.
  if (continued) {
    out.lastRunAt = previous->lastRunAt;
    out.lastSuccessAt = previous->lastSuccessAt;
    out.lastRevisionId = previous->lastRevisionId;
    out.lastLocalDigest = previous->lastLocalDigest;
    out.projectMappings = previous->projectMappings;
    out.projectGroupMappings = previous->projectGroupMappings;
    out.dismissed = previous->dismissed;
    out.resolvedConflicts = previous->resolvedConflicts;
    out.pluginIntents = previous->pluginIntents;
    out.recoveryPoints = previous->recoveryPoints;
  }
  return out;
}

Result<records::ConnectionCredentials> load_s3_credentials(state::HostState& host, const records::StoredConfig& settings) {
  auto text = secrets::read_secret(host.secrets, connection_secret_ref(settings.stateId));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return sync_fail("CONFIG_SYNC_AUTH: S3 credentials are not available");
  auto credentials = records::parse_connection_credentials(**text);
  // Wiped before the parse result is checked, so the raw text is cleared on the failing path as
  // well.
  crypto::wipe(**text);
  if (!credentials) return sync_fail("CONFIG_SYNC_AUTH: stored S3 credentials are invalid");
  return std::move(*credentials);
}

// Settles each credential separately: the request's value first, then the stored one.
Result<records::ConnectionCredentials> resolve_s3_credentials_input(state::HostState& host,
                                                                    const std::optional<records::StoredConfig>& previous,
                                                                    const records::S3Connection& connection,
                                                                    const json& params) {
  const json* secret = member(params, "secretAccessKey");
  const json* token = member(params, "sessionToken");
  std::optional<records::ConnectionCredentials> stored;
  // The store is read only when the request leaves something out, so giving both members works
  // even if the stored credentials cannot be read. The connection must be unchanged, which keeps a
  // saved key from being used with another endpoint or bucket.
  if (!(secret && token) && previous && previous->connection == connection) {
    auto loaded = load_s3_credentials(host, *previous);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
  }
  records::ConnectionCredentials out;
  if (secret) {
    // An empty key is refused instead of falling back on the stored one; to keep that, the member
    // must be left out. The key is not trimmed.
    if (!secret->is_string() || secret->get_ref<const std::string&>().empty())
      return sync_fail("CONFIG_SYNC_AUTH: enter the S3 secret access key");
    out.secretAccessKey = secret->get<std::string>();
  } else if (stored) {
    out.secretAccessKey = stored->secretAccessKey;
  } else {
    return sync_fail("CONFIG_SYNC_AUTH: enter the S3 secret access key for this connection");
  }
  if (token) {
    if (!token->is_string()) return sync_fail("CONFIG_SYNC_INVALID: S3 session token must be text");
    // An empty token clears a stored one, while leaving the member out keeps it.
    if (!token->get_ref<const std::string&>().empty()) out.sessionToken = token->get<std::string>();
  } else if (stored) {
    out.sessionToken = stored->sessionToken;
  }
  if (stored) crypto::wipe(stored->secretAccessKey);
  return out;
}

// Takes the credentials by value and moves them on, so a caller that passes them with std::move
// gives them up.
Result<transport::S3Client> build_s3_client(const records::S3Connection& connection,
                                            records::ConnectionCredentials credentials, std::stop_token stop) {
  transport::ClientInput in;
  in.endpoint = connection.endpoint;
  in.region = connection.region;
  in.bucket = connection.bucket;
  in.access_key_id = connection.accessKeyId;
  in.secret_access_key = std::move(credentials.secretAccessKey);
  in.prefix = connection.prefix;
  in.session_token = std::move(credentials.sessionToken);
  in.path_style = connection.pathStyle;
  // Asked at each build and not kept in the connection, so a client follows the setting as it
  // stands when it is made.
  in.insecure_endpoints_allowed = settings::insecure_user_endpoints_allowed();
  in.stop = std::move(stop);
  return transport::create_s3_client(std::move(in));
}

// Uses saved credentials only; when they are missing or unreadable it fails before a client is
// built.
Result<transport::S3Client> open_s3_client(state::HostState& host, const records::StoredConfig& settings,
                                           std::stop_token stop) {
  auto credentials = load_s3_credentials(host, settings);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return build_s3_client(settings.connection, std::move(*credentials), std::move(stop));
}

}  // namespace host::config_sync
