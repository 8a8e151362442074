#pragma once
// How a failed exchange or an unexpected status becomes a CONFIG_SYNC_ failure. The texts
// carry no credential, URL or body content other than one known S3 error code.
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace host::config_sync::transport {

inline constexpr std::string_view kTimeoutText = "CONFIG_SYNC_TIMEOUT: S3 request timed out";
inline constexpr std::string_view kNetworkText =
    "CONFIG_SYNC_NETWORK: S3 connection failed; check the network and TLS certificate";
inline constexpr std::string_view kRedirectText =
    "CONFIG_SYNC_REDIRECT: use the direct S3 endpoint; redirects are not followed";

enum class SendFailure { timeout, network };

Error classify_send_error(SendFailure failure);

// AUTH, PERMISSION, NOT_FOUND, CONFLICT, QUOTA, RATE_LIMIT, SERVER or REMOTE.
std::string_view status_class(long status);
// "CONFIG_SYNC_<class>: S3 <word> returned HTTP <status>".
std::string status_error(std::string_view word, long status);

// The first known S3 error code whose <Code> element occurs in UTF-8 bytes.
std::optional<std::string_view> s3_error_code(std::string_view bytes);

}  // namespace host::config_sync::transport
