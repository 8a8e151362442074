#pragma once
// Object keys as request paths: the safe-path rule, the URL of a key under the client's
// base path, and the strong-ETag rule a conditional replace relies on.
#include <string>
#include <string_view>

#include "services/config_sync/signing/url.hpp"
#include "core/error/error.hpp"

namespace host::config_sync::transport {

inline constexpr std::size_t kMaxObjectPath = 1024;

// 1 to 1024 bytes ("" only when `allow_empty`), "/"-separated segments that are neither
// empty nor "." nor "..", made of ASCII letters, digits, the blank, "-", ".", "_" and "~".
Status check_object_path(std::string_view path, bool allow_empty);

// The endpoint with the path "/" + base path + key, blanks written as "%20". Every other
// allowed byte is unreserved, so the path is already in its signed, encoded form.
Result<signing::Url> object_url(const signing::Url& endpoint, std::string_view base_path, std::string_view key);

// 3 to 256 bytes: a double quote, visible ASCII other than the quote, a double quote.
bool is_strong_etag(std::string_view etag);

}  // namespace host::config_sync::transport
