/*
 * Turns a configure request into validated sync settings and opens S3 clients from them. Omitted
 * fields fall back to the previous settings or to defaults, and the resulting connection and mode
 * decide whether the old sync history is carried over or a new state id begins. Secret credentials
 * are kept apart from the settings, in the secret store under a reference derived from that state
 * id. A client is built either from credentials passed in directly or from the stored ones, and
 * the functions that read stored ones need the host state lock.
 */
#include "services/config_sync/connection/connection.hpp"

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "stores/secrets/secrets.hpp"
#include "domain/settings/app_settings.hpp"

namespace host::config_sync {
namespace {

// Three cases are kept apart: a member left out takes the fallback, a member given without a
// usable boolean is an error, and a given boolean is used even when it is false.
Result<bool> read_flag(const records::Given<bool>& member, std::string_view name, bool fallback) {
  if (!member.given) return fallback;
  if (!member.value) return sync_fail("CONFIG_SYNC_INVALID: " + std::string(name) + " must be a boolean");
  return *member.value;
}

// Trailing slashes go first, so text made only of slashes is already empty when the leading ones
// are handled. With `leading` set, "/a/b//" becomes "a/b"; without it, "/a/b".
std::string strip_slashes(std::string text, bool leading) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (leading) text.erase(0, text.find_first_not_of('/') == std::string::npos ? text.size() : text.find_first_not_of('/'));
  return text;
}

}  // namespace

// Given text is trimmed and replaces the fallback even when it ends up empty, which lets a request
// clear a stored value such as the prefix. The fallback itself is returned untrimmed.
Result<std::string> read_text_member(const records::Given<std::string>& member, std::string_view name,
                                     std::string_view fallback) {
  if (!member.given) return std::string(fallback);
  if (!member.value) return sync_fail("CONFIG_SYNC_INVALID: " + std::string(name) + " must be text");
  return std::string(base::trim(*member.value));
}

Result<records::S3Connection> parse_s3_connection(const std::optional<records::S3Connection>& stored,
                                                  const records::SyncConnectionParams& params) {
  // The stored connection supplies the defaults as a whole. Without one, endpoint, bucket and
  // access key id default to empty, so a first request must give them to pass the final check,
  // while region, prefix and path style may be left out.
  const records::S3Connection defaults =
      stored.value_or(records::S3Connection{"", "us-east-1", "", "yorl-vode/config", "", true});
  records::S3Connection out;
  // Each row ties a request member to its output field and fallback by reference, so assigning
  // `text.out` fills `out` directly. The rows are read in order, and the first bad member names
  // itself in the error.
  struct Text {
    const char* name;
    const records::Given<std::string>& given;
    std::string& out;
    const std::string& fallback;
  };
  const Text texts[] = {
      {"endpoint", params.endpoint, out.endpoint, defaults.endpoint},
      {"region", params.region, out.region, defaults.region},
      {"bucket", params.bucket, out.bucket, defaults.bucket},
      {"prefix", params.prefix, out.prefix, defaults.prefix},
      {"accessKeyId", params.access_key_id, out.accessKeyId, defaults.accessKeyId},
  };
  for (const auto& text : texts) {
    auto value = read_text_member(text.given, text.name, text.fallback);
    if (!value) return std::unexpected(std::move(value.error()));
    text.out = std::move(*value);
  }
  // Normalizing here keeps spelling differences from looking like a new connection: an endpoint
  // sent with a trailing slash equals the stored one without it when the caller compares the two.
  out.endpoint = strip_slashes(std::move(out.endpoint), false);
  out.prefix = strip_slashes(std::move(out.prefix), true);
  auto path_style = read_flag(params.path_style, "pathStyle", defaults.pathStyle);
  if (!path_style) return std::unexpected(std::move(path_style.error()));
  out.pathStyle = *path_style;
  // The prefix is not in this check, so it may be empty.
  if (out.endpoint.empty() || out.region.empty() || out.bucket.empty() || out.accessKeyId.empty())
    return sync_fail("CONFIG_SYNC_INVALID: S3 endpoint, region, bucket and access key ID are required");
  return out;
}

// Builds a complete new settings value and leaves `previous` untouched. Nothing is stored here, so
// an error has no effect on the saved configuration.
Result<records::StoredConfig> parse_sync_configuration(const std::optional<records::StoredConfig>& previous,
                                                       bool params_object, const records::SyncConfigureParams& params,
                                                       const records::VaultHeader& header) {
  if (!params_object) return sync_fail("CONFIG_SYNC_INVALID: configuration must be an object");
  // Presence alone is enough to refuse the request; a legacy member sent as null or empty fails
  // too.
  for (const auto* legacy : {&params.username, &params.app_password, &params.directory, &params.remote_mode})
    if (legacy->given) return sync_fail("CONFIG_SYNC_INVALID: legacy connection fields are no longer supported");

  auto connection = parse_s3_connection(previous ? std::optional(previous->connection) : std::nullopt, params);
  if (!connection) return std::unexpected(std::move(connection.error()));

  auto label = read_text_member(params.device_label, "deviceLabel", previous ? previous->deviceLabel : "This device");
  if (!label) return std::unexpected(std::move(label.error()));
  // The limit is in bytes after trimming: 64 two-byte characters make exactly 128 and pass, 65 do
  // not.
  if (label->empty() || label->size() > 128)
    return sync_fail("CONFIG_SYNC_INVALID: device label must contain 1 to 128 bytes");

  records::SyncMode mode = previous ? previous->mode : records::SyncMode::sync;
  if (const auto& m = params.mode; m.given) {
    // `value` is optional, so a mode that was given without usable text matches neither name and
    // ends in the error rather than keeping the previous mode.
    if (m.value == "sync")
      mode = records::SyncMode::sync;
    else if (m.value == "backup")
      mode = records::SyncMode::backup;
    else
      return sync_fail("CONFIG_SYNC_INVALID: unsupported configuration mode");
  }
  // The secret key is not part of the connection, so replacing only the secret still continues the
  // old state. A different bucket, access key id or mode does not.
  const bool continued = previous && previous->connection == *connection && previous->mode == mode;

  auto include_memory = read_flag(params.include_memory, "includeMemory", previous && previous->includeMemory);
  if (!include_memory) return std::unexpected(std::move(include_memory.error()));
  auto include_secrets = read_flag(params.include_secrets, "includeSecrets", previous && previous->includeSecrets);
  if (!include_secrets) return std::unexpected(std::move(include_secrets.error()));

  // The request is laid over the earlier selection, so categories it does not name keep their
  // previous or default value.
  std::map<std::string, bool> categories = previous ? previous->categories : domains::default_categories();
  if (const auto& c = params.categories; c.given) {
    if (!c.value) return sync_fail("CONFIG_SYNC_INVALID: categories must be an object");
    // Examined in name order.
    for (const auto& [name, value] : *c.value) {
      if (!domains::is_category_name(name)) return sync_fail("CONFIG_SYNC_INVALID: unsupported configuration category");
      if (!value.value) return sync_fail("CONFIG_SYNC_INVALID: category selection must be a boolean");
      categories[name] = *value.value;
    }
  }
  // These two entries always follow the include flags, whatever the categories object said. A
  // request with "credentials" set to true there but includeSecrets false ends with it false. This
  // must stay after the loop above.
  categories["credentials"] = *include_secrets;
  categories["memory"] = *include_memory;

  auto automatic = read_flag(params.automatic_sync, "automaticSync", previous ? previous->automaticSync : true);
  if (!automatic) return std::unexpected(std::move(automatic.error()));

  records::StoredConfig out;
  out.format = std::string(kSettingsFormat);
  out.version = kSettingsVersion;
  out.connection = std::move(*connection);
  out.mode = mode;
  // Stored credentials are found through the state id, so a new id also means a separate secret
  // entry. The device id, in contrast, survives a change of connection.
  out.stateId = continued ? previous->stateId : base::new_random_uuid();
  out.deviceLabel = std::move(*label);
  out.deviceId = previous ? previous->deviceId : base::new_random_uuid();
  out.categories = std::move(categories);
  out.includeSecrets = *include_secrets;
  out.includeMemory = *include_memory;
  out.automaticSync = *automatic;
  out.enabled = true;
  // Configuring again enables sync but does not lift an earlier pause, even when the connection is
  // new.
  out.paused = previous && previous->paused;
  out.vaultId = header.vaultId;
  out.vaultHeader = header;
  out.retryCount = 0;
  // These fields describe progress and decisions made against one remote. Carrying lastLocalDigest
  // or the dismissed digests to another bucket would judge its contents by the history of the old
  // one, so a changed connection or mode starts without them, project mappings included.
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

Result<records::ConnectionCredentials> load_s3_credentials(state::HostState& host, const records::StoredConfig& settings)
    REQUIRES(host_state_lock) {
  auto text = secrets::read_secret(host.secrets, connection_secret_ref(settings.stateId));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return sync_fail("CONFIG_SYNC_AUTH: S3 credentials are not available");
  auto credentials = records::parse_connection_credentials(**text);
  // The raw text is wiped before the parse result is checked, so the failure path clears it as
  // well.
  crypto::wipe(**text);
  if (!credentials) return sync_fail("CONFIG_SYNC_AUTH: stored S3 credentials are invalid");
  return std::move(*credentials);
}

Result<records::ConnectionCredentials> resolve_s3_credentials_input(state::HostState& host,
                                                                    const std::optional<records::StoredConfig>& previous,
                                                                    const records::S3Connection& connection,
                                                                    const records::SyncConnectionParams& params)
    REQUIRES(host_state_lock) {
  const auto& secret = params.secret_access_key;
  const auto& token = params.session_token;
  std::optional<records::ConnectionCredentials> stored;
  // Stored credentials are read only when the request leaves out at least one of the two and the
  // connection is unchanged. With both given, a missing stored entry therefore causes no failure;
  // with a different endpoint or bucket, the old secret is not reused and has to be entered again.
  if (!(secret.given && token.given) && previous && previous->connection == connection) {
    auto loaded = load_s3_credentials(host, *previous);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
  }
  records::ConnectionCredentials out;
  if (secret.given) {
    // An empty secret is an error rather than a request to keep the stored one; leaving the member
    // out is what keeps it.
    if (!secret.value || secret.value->empty()) return sync_fail("CONFIG_SYNC_AUTH: enter the S3 secret access key");
    out.secretAccessKey = *secret.value;
  } else if (stored) {
    out.secretAccessKey = stored->secretAccessKey;
  } else {
    return sync_fail("CONFIG_SYNC_AUTH: enter the S3 secret access key for this connection");
  }
  if (token.given) {
    if (!token.value) return sync_fail("CONFIG_SYNC_INVALID: S3 session token must be text");
    // A given but empty token leaves the output unset, which is how a stored session token is
    // dropped. Leaving the member out keeps the stored token, even beside a newly entered secret.
    if (!token.value->empty()) out.sessionToken = *token.value;
  } else if (stored) {
    out.sessionToken = stored->sessionToken;
  }
  if (stored) crypto::wipe(stored->secretAccessKey);
  return out;
}

// Takes the credentials by value so that they can be moved into the client input. It needs no host
// state lock, which lets a caller try credentials that are not stored yet.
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
  // Whether insecure endpoints are allowed is asked at each build and is not part of the
  // connection, so a change of that setting affects clients built afterwards.
  in.insecure_endpoints_allowed = settings::insecure_user_endpoints_allowed();
  in.stop = std::move(stop);
  return transport::create_s3_client(std::move(in));
}

// The lock is required for reading the secret. Settings whose state id has no stored credentials
// fail here with an authentication error before any client is created.
Result<transport::S3Client> open_s3_client(state::HostState& host, const records::StoredConfig& settings,
                                           std::stop_token stop) REQUIRES(host_state_lock) {
  auto credentials = load_s3_credentials(host, settings);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return build_s3_client(settings.connection, std::move(*credentials), std::move(stop));
}

}  // namespace host::config_sync
