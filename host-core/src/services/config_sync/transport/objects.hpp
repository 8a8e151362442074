#pragma once
// The object operations over one S3 client: a create-only write, a replace guarded by an
// ETag, a bounded read and a delete, each one signed request that is never repeated here.
#include <optional>
#include <string>
#include <string_view>

#include "services/config_sync/signing/signing.hpp"
#include "services/config_sync/transport/client.hpp"
#include "services/config_sync/transport/http.hpp"
#include "core/error/error.hpp"

namespace host::config_sync::transport {

struct RemoteObject {
  std::string body;
  // Only a strong ETag, byte for byte as received, quotes included.
  std::optional<std::string> etag;
};

struct Request {
  std::string method;  // GET, PUT or DELETE
  std::string key;
  signing::HeaderMap headers;  // empty but for a write's one condition header
  std::string body;
};

// Any response outside 300..399; `policy` decides how much of its body is read.
Result<HttpResponse> send_signed_request(const S3Client& client, Request request, BodyPolicy policy);
// "CONFIG_SYNC_<class>: S3 <word> returned HTTP <status>", with " (<code>)" when the
// response's first 8 KiB name a known S3 error code.
Error read_error_response(std::string_view word, const HttpResponse& response);

// True when written, false when the store refused the precondition (409 or 412).
Result<bool> put_object(const S3Client& client, const std::string& key, std::string body, signing::HeaderMap headers);
Result<bool> put_object_if_absent(const S3Client& client, const std::string& key, std::string body);
Result<bool> put_object_if_match(const S3Client& client, const std::string& key, std::string body,
                                 std::string_view expected_etag);
// None when the object does not exist.
Result<std::optional<RemoteObject>> get_object(const S3Client& client, const std::string& key);
// A missing object counts as deleted.
Status delete_object(const S3Client& client, const std::string& key);

}  // namespace host::config_sync::transport
