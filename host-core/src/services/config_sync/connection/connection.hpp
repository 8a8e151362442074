#pragma once
// From a configure or test request to a checked S3 client: the connection members with
// their stored defaults, the settings a configure request makes, the credentials (from the
// request or the secret store) and the client built from them under the network policy.
// The functions that take a HostState expect its lock (they read settings and secrets);
// the client they build is used after the lock is dropped. Nothing here sends a request.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "services/config_sync/transport/client.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"
#include "core/records/config_sync_requests.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync {

// A given member must be text and is trimmed; an absent one gives `fallback` unchanged.
Result<std::string> read_text_member(const records::Given<std::string>& member, std::string_view name,
                                     std::string_view fallback);

// Members the request leaves out come from `stored`, else from the defaults.
Result<records::S3Connection> parse_s3_connection(const std::optional<records::S3Connection>& stored,
                                                  const records::SyncConnectionParams& params);

// The complete settings a configure request asks for over the previous ones, bound to `header`;
// `params_object` tells whether the request's params were an object at all.
Result<records::StoredConfig> parse_sync_configuration(const std::optional<records::StoredConfig>& previous,
                                                       bool params_object, const records::SyncConfigureParams& params,
                                                       const records::VaultHeader& header);

// The credentials stored for the settings' stateId.
Result<records::ConnectionCredentials> load_s3_credentials(state::HostState& host, const records::StoredConfig& settings)
    REQUIRES(host_state_lock);

// The request's secretAccessKey and sessionToken over the stored ones, which count only
// while the connection is the stored one.
Result<records::ConnectionCredentials> resolve_s3_credentials_input(state::HostState& host,
                                                                    const std::optional<records::StoredConfig>& previous,
                                                                    const records::S3Connection& connection,
                                                                    const records::SyncConnectionParams& params)
    REQUIRES(host_state_lock);

// Reads the network policy once; the client keeps what it read.
Result<transport::S3Client> build_s3_client(const records::S3Connection& connection,
                                            records::ConnectionCredentials credentials, std::stop_token stop = {});
Result<transport::S3Client> open_s3_client(state::HostState& host, const records::StoredConfig& settings,
                                           std::stop_token stop = {}) REQUIRES(host_state_lock);

}  // namespace host::config_sync
