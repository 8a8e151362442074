#pragma once
// AWS Signature Version 4 for S3 (header authorisation, signed payload): the headers a
// request gains, its canonical form and the Authorization value that proves the secret.
// Pure functions of the request and the credentials: no state, no clock read of its own,
// and the secret never appears in anything returned besides the signature.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/config_sync/signing/url.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync.hpp"

namespace host::config_sync::signing {

struct HeaderValue {
  std::string bytes;
  // Never shown: the Authorization value and the session token.
  bool sensitive = false;
};

// Lower-case names in byte order, each with one or more values.
using HeaderMap = std::map<std::string, std::vector<HeaderValue>>;

// Adds host, x-amz-date, x-amz-content-sha256, x-amz-security-token (with a session token)
// and authorization. `request_time` is "%Y%m%dT%H%M%SZ". On failure the map may hold some
// of the added headers and the request must not be sent.
Status sign_request(std::string_view method, const Url& url, std::string_view region,
                    std::string_view access_key_id, const records::ConnectionCredentials& credentials,
                    std::string_view body, HeaderMap& headers, std::string_view request_time);

// The time stamp of a Unix time in whole seconds, "%Y%m%dT%H%M%SZ".
std::string amz_time(std::int64_t unix_seconds);

}  // namespace host::config_sync::signing
