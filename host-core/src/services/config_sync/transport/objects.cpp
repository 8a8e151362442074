/*
 * Reads, writes and deletes single objects through signed requests. Each operation hands
 * send_signed_request a body policy that matches the statuses it handles afterwards: bodies of
 * expected outcomes are dropped, those of errors are sampled for an S3 code. The conditional
 * writes add one precondition header and share put_object, where a lost race is a result and not
 * an error.
 */
#include "services/config_sync/transport/objects.hpp"

#include "core/base/clock.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/transport/object_path.hpp"

namespace host::config_sync::transport {
namespace {

bool is_2xx(long s) { return s >= 200 && s <= 299; }

// 409 and 412 are answers put_object understands from the status alone, so their bodies are not
// needed.
BodyUse write_body(long s) { return is_2xx(s) || s == 409 || s == 412 ? BodyUse::discard : BodyUse::error_sample; }
BodyUse read_body(long s) {
  // Only 200 carries a whole object; another 2xx, such as 206, ends up as a read error.
  if (s == 200) return BodyUse::object;
  return s == 404 ? BodyUse::discard : BodyUse::error_sample;
}
BodyUse delete_body(long s) { return is_2xx(s) || s == 404 ? BodyUse::discard : BodyUse::error_sample; }

bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  return true;
}

signing::HeaderMap one_header(std::string name, std::string value) {
  signing::HeaderMap headers;
  headers[std::move(name)] = {signing::HeaderValue{std::move(value), false}};
  return headers;
}

}  // namespace

// Takes the request by value because signing adds headers to it. Statuses other than 3xx, errors
// included, are returned as responses for the caller to judge.
Result<HttpResponse> send_signed_request(const S3Client& client, Request request, BodyPolicy policy) {
  if (request.body.size() > kMaxObjectBytes) return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: S3 object is too large");
  auto url = object_url(client.endpoint, client.base_path, request.key);
  if (!url) return std::unexpected(std::move(url.error()));
  // Stamped anew for each request, as S3 refuses a signature whose time is too far off. The
  // division drops the milliseconds: 1700000000999 becomes 1700000000.
  const std::string time = signing::amz_time(base::now_ms() / 1000);
  if (auto ok = signing::sign_request(request.method, *url, client.region, client.access_key_id, client.credentials,
                                      request.body, request.headers, time);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // The sender writes Host from the same URL the signature covered.
  request.headers.erase("host");

  // The parts are moved only now because signing has to read the method, URL and body first.
  HttpRequest http{std::move(request.method), std::move(*url), std::move(request.headers), std::move(request.body)};
  auto response = client.http->perform(http, policy, client.stop);
  if (!response) return std::unexpected(classify_send_error(response.error()));
  if (response->status >= 300 && response->status <= 399) return sync_fail(std::string(kRedirectText));
  return std::move(*response);
}

Error read_error_response(std::string_view word, const HttpResponse& response) {
  std::string text = status_error(word, response.status);
  // A refused write may read "CONFIG_SYNC_PERMISSION: S3 write returned HTTP 403 (AccessDenied)".
  if (auto code = s3_error_code(response.body)) text += " (" + std::string(*code) + ")";
  return sync_error(std::move(text));
}

// True means the object was written, false that the server turned it down over a precondition or a
// conflict; every other outcome is an error.
Result<bool> put_object(const S3Client& client, const std::string& key, std::string body, signing::HeaderMap headers) {
  auto response = send_signed_request(client, Request{"PUT", key, std::move(headers), std::move(body)}, write_body);
  if (!response) return std::unexpected(std::move(response.error()));
  if (is_2xx(response->status)) return true;
  if (response->status == 409 || response->status == 412) return false;
  return std::unexpected(read_error_response("write", *response));
}

Result<bool> put_object_if_absent(const S3Client& client, const std::string& key, std::string body) {
  // "*" matches whatever object exists under the key, so the write goes through only when there is
  // none.
  return put_object(client, key, std::move(body), one_header("if-none-match", "*"));
}

Result<bool> put_object_if_match(const S3Client& client, const std::string& key, std::string body,
                                 std::string_view expected_etag) {
  // If-Match compares strongly, so a weak tag could never match; it is refused before anything is
  // sent. The quotes are part of the value.
  if (!is_strong_etag(expected_etag)) return sync_fail("CONFIG_SYNC_INVALID: a strong S3 ETag is required");
  return put_object(client, key, std::move(body), one_header("if-match", std::string(expected_etag)));
}

Result<std::optional<RemoteObject>> get_object(const S3Client& client, const std::string& key) {
  auto response = send_signed_request(client, Request{"GET", key, {}, {}}, read_body);
  if (!response) return std::unexpected(std::move(response.error()));
  // A missing object is an ordinary result, told apart from failures by the empty optional.
  if (response->status == 404) return std::nullopt;
  if (response->status != 200) return std::unexpected(read_error_response("read", *response));
  // This and the next check must come before the body is used: an oversized body has been dropped
  // and would look like an empty object, and a broken one is cut short.
  if (response->too_large) return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large");
  if (response->body_failure) return std::unexpected(classify_send_error(*response->body_failure));
  RemoteObject object{std::move(response->body), std::nullopt};
  // A tag that fails the rule is left out and the read still succeeds, but the caller then has
  // nothing to give put_object_if_match.
  if (response->etag && header_text(*response->etag) && is_strong_etag(*response->etag))
    object.etag = std::move(response->etag);
  return object;
}

Status delete_object(const S3Client& client, const std::string& key) {
  auto response = send_signed_request(client, Request{"DELETE", key, {}, {}}, delete_body);
  if (!response) return std::unexpected(std::move(response.error()));
  // An object that is already gone counts as deleted, so repeating a delete succeeds.
  if (is_2xx(response->status) || response->status == 404) return {};
  return std::unexpected(read_error_response("delete", *response));
}

}  // namespace host::config_sync::transport
