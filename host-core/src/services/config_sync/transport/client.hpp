#pragma once
// One checked connection to a bucket: where its requests go, the credentials they are
// signed with and the HTTP client that sends them. Built once per operation, then read-only.
// Every request waits on the network and honours its stop token; it is never sent while the
// caller holds the HostState lock.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "services/config_sync/signing/url.hpp"
#include "services/config_sync/transport/http.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync.hpp"

namespace host::config_sync::transport {

struct ClientInput {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string prefix;
  std::optional<std::string> session_token;
  bool path_style = true;
  // Plain HTTP is admitted only with this set, and then only to a private host.
  bool insecure_endpoints_allowed = false;
  // Every exchange of the client ends early, as a time-out, once this is requested.
  std::stop_token stop;
  HttpTimeouts timeouts;
};

struct S3Client {
  // In the virtual-hosted form its host is already the bucket, a dot and the endpoint host.
  signing::Url endpoint;
  // Put in front of every key: "" or ends with "/".
  std::string base_path;
  std::string region;
  std::string access_key_id;
  records::ConnectionCredentials credentials;
  std::shared_ptr<HttpClient> http;
  std::stop_token stop;
};

// The first rule the input breaks, in the order the rules are checked, or the client.
Result<S3Client> create_s3_client(ClientInput input);

// A host plain HTTP may go to: localhost, *.local and the loopback, private and link-local
// IPv4 and IPv6 ranges, as written (names are not resolved).
bool is_private_endpoint_host(std::string_view host);

bool is_valid_bucket_name(std::string_view bucket);

}  // namespace host::config_sync::transport
