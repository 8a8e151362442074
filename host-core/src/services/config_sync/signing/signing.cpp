/*
 * Signs S3 requests with AWS Signature Version 4. sign_request adds the host, time, payload hash
 * and optional session token to the caller's headers, folds all headers into a canonical request,
 * hashes that into the string to sign, and signs it with a key derived through a chain of HMACs.
 * The result goes back into the same map as the authorization header. Headers must therefore be
 * complete before the call, and the signed ones must be sent unchanged.
 */
#include "services/config_sync/signing/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/primitives.hpp"

namespace host::config_sync::signing {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns the raw digest bytes, 32 for SHA-256, not hex. The derivation chain feeds them straight
// in as the next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view bytes) {
  return crypto::to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// What a header may carry at all: no control byte but the tab.
bool fit_for_header(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// What the canonical form admits: visible ASCII, the blank and the tab.
bool fit_for_canonical(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Trims and folds every run of white space into one blank.
std::string fold(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && is_ascii_space(v[i])) ++i;
    std::size_t start = i;
    while (i < v.size() && !is_ascii_space(v[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(v.substr(start, i - start));
    }
  }
  return out;
}

Status put(HeaderMap& headers, std::string name, std::string value, bool sensitive = false) {
  if (!fit_for_header(value)) return sync_fail("CONFIG_SYNC_INVALID: invalid S3 signing header");
  // An existing entry of that name is replaced with a single value rather than extended, so a
  // stale date or hash does not linger beside the new one.
  headers[std::move(name)] = {HeaderValue{std::move(value), sensitive}};
  return {};
}

}  // namespace

// Formats in UTC, whatever the local time zone: 0 gives 19700101T000000Z, the 16-character form
// that sign_request expects.
std::string amz_time(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Status sign_request(std::string_view method, const Url& url, std::string_view region,
                    std::string_view access_key_id, const records::ConnectionCredentials& credentials,
                    std::string_view body, HeaderMap& headers, std::string_view request_time) {
  // The length is fixed at 16 so that the first eight characters can be cut off as the date. A URL
  // with a query is refused because the canonical request below has a fixed empty query line.
  bool ascii = request_time.size() == 16;
  for (unsigned char c : request_time) ascii = ascii && c < 0x80;
  if (!ascii || url.has_query()) return sync_fail("CONFIG_SYNC_INVALID: unsupported S3 signing input");

  auto host = url.host();
  if (!host) return sync_fail("CONFIG_SYNC_INVALID: missing S3 host");
  std::string host_value = *host;
  // The port is signed when the URL yields one, so port 9000 adds ":9000". The value must equal
  // the Host header that is sent, or the server computes another signature.
  if (auto port = url.port()) host_value += ":" + *port;

  const std::string payload_hash = crypto::sha256_hex(body);
  if (auto ok = put(headers, "host", host_value); !ok) return ok;
  if (auto ok = put(headers, "x-amz-date", std::string(request_time)); !ok) return ok;
  if (auto ok = put(headers, "x-amz-content-sha256", payload_hash); !ok) return ok;
  if (credentials.sessionToken)
    if (auto ok = put(headers, "x-amz-security-token", *credentials.sessionToken); !ok) return ok;

  std::string signed_headers;
  std::string canonical_headers;
  // Both strings are built in one pass, so their names and order agree. The signature scheme wants
  // the names in ascending order, and the loop relies on the map's order for that.
  for (const auto& [name, values] : headers) {
    const std::string_view first = values.empty() ? std::string_view{} : std::string_view(values.front().bytes);
    // This is stricter than the test in put: a byte such as 0xE9 passes there but is refused here,
    // after some headers have already been set.
    if (!fit_for_canonical(first)) return sync_fail("CONFIG_SYNC_INVALID: invalid S3 signing header");
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
    canonical_headers += name + ":" + fold(first) + "\n";
  }

  std::string canonical_request;
  canonical_request.append(method).append("\n");
  canonical_request.append(url.path()).append("\n");
  // The empty line stands for the query string. The headers below already end in a newline, so the
  // one appended after them yields the blank line the format requires.
  canonical_request.append("\n");
  canonical_request.append(canonical_headers).append("\n");
  canonical_request.append(signed_headers).append("\n");
  canonical_request.append(payload_hash);

  // The scope ties the signature to one day, region and service. The same three values go into the
  // key derivation, and the two must agree.
  const std::string_view date = request_time.substr(0, 8);
  const std::string scope = std::string(date) + "/" + std::string(region) + "/s3/aws4_request";
  const std::string to_sign = std::string(kAlgorithm) + "\n" + std::string(request_time) + "\n" + scope + "\n" +
                              crypto::sha256_hex(canonical_request);

  std::string key = "AWS4" + credentials.secretAccessKey;
  std::string date_key = hmac(key, date);
  std::string region_key = hmac(date_key, region);
  std::string service_key = hmac(region_key, "s3");
  std::string signing_key = hmac(service_key, "aws4_request");
  const std::string signature = hex(hmac(signing_key, to_sign));
  // The secret and the keys derived from it are wiped as soon as the signature, the last value
  // that needs them, exists.
  for (std::string* k : {&key, &date_key, &region_key, &service_key, &signing_key}) crypto::wipe(*k);

  std::string authorization = std::string(kAlgorithm) + " Credential=" + std::string(access_key_id) + "/" + scope +
                              ", SignedHeaders=" + signed_headers + ", Signature=" + signature;
  // Added after the header loop, since a signature cannot cover itself, and marked sensitive.
  if (auto ok = put(headers, "authorization", std::move(authorization), true); !ok) return ok;
  // The token was put in without the mark, so it is set here on all its values, including those of
  // a token the caller supplied.
  if (auto token = headers.find("x-amz-security-token"); token != headers.end())
    for (auto& v : token->second) v.sensitive = true;
  return {};
}

}  // namespace host::config_sync::signing
