/*
 * Maps send failures, HTTP statuses and S3 error bodies to the CONFIG_SYNC_ wording. status_error
 * builds on the class from status_class, and s3_error_code finds a code that can be added to such
 * a text.
 */
#include "services/config_sync/transport/errors.hpp"

#include <array>

#include "core/base/utf8.hpp"
#include "services/config_sync/crypto/failure.hpp"

namespace host::config_sync::transport {

Error classify_send_error(SendFailure failure) {
  return sync_error(std::string(failure == SendFailure::timeout ? kTimeoutText : kNetworkText));
}

std::string_view status_class(long status) {
  switch (status) {
    case 401:
      return "AUTH";
    case 403:
      return "PERMISSION";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "CONFLICT";
    case 413:
    case 507:
      return "QUOTA";
    case 429:
      return "RATE_LIMIT";
    default:
      // 503 is SERVER, while 400 or 412, having no case above, is REMOTE.
      return status >= 500 && status <= 599 ? "SERVER" : "REMOTE";
  }
}

std::string status_error(std::string_view word, long status) {
  return "CONFIG_SYNC_" + std::string(status_class(status)) + ": S3 " + std::string(word) + " returned HTTP " +
         std::to_string(status);
}

std::optional<std::string_view> s3_error_code(std::string_view bytes) {
  static constexpr std::array<std::string_view, 13> kCodes{
      "SignatureDoesNotMatch", "AuthorizationHeaderMalformed", "InvalidRequest", "InvalidArgument",
      "MissingContentLength",  "InvalidAccessKeyId",           "RequestTimeTooSkewed", "RequestExpired",
      "InvalidToken",          "ExpiredToken",                 "AccessDenied",   "XAmzContentSHA256Mismatch",
      "InvalidHostHeader"};
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  // This is a text search, not an XML parse, so table order decides when several codes occur. The
  // returned view points into the static table and stays valid after the body is gone.
  for (std::string_view code : kCodes)
    if (bytes.find("<Code>" + std::string(code) + "</Code>") != std::string_view::npos) return code;
  return std::nullopt;
}

}  // namespace host::config_sync::transport
