/*
 * Turns raw connection settings into a checked S3Client and holds the host and bucket rules behind
 * that check. create_s3_client parses the endpoint, stops at the first broken rule, then places
 * the bucket either in the base path or in the host name. The HTTP client is created once the
 * settings have passed, and no request is sent here.
 */
#include "services/config_sync/transport/client.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/base/trim.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/transport/object_path.hpp"

namespace host::config_sync::transport {
namespace {

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// inet_pton takes just the full four-part form, so "127.1" is not an address here. `out` is
// written only on success.
bool is_ipv4(const std::string& s, std::array<unsigned char, 4>* out = nullptr) {
  std::array<unsigned char, 4> a{};
  if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) return false;
  if (out) *out = a;
  return true;
}

bool is_ipv6(const std::string& s, std::array<unsigned char, 16>* out = nullptr) {
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return false;
  if (out) *out = a;
  return true;
}

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool region_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool access_key_byte(char c) { return region_byte(c) || c == '_'; }

// Refuses CR, LF and the other control bytes except tab, so a value cannot break out of its header
// line. Bytes from 0x80 up pass.
bool fit_for_header(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

bool is_private_endpoint_host(std::string_view written) {
  // Brackets go first, so "[::1]" becomes "::1"; trailing dots go next, so "localhost." is judged
  // like "localhost".
  std::string_view h = strip_brackets(written);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::string host = lower_ascii(h);
  if (host == "localhost" || host == "localhost.localdomain" || host.ends_with(".local")) return true;
  std::array<unsigned char, 4> v4{};
  if (is_ipv4(host, &v4)) {
    // The 172 range spans second bytes 16 to 31, tested by the high four bits: 31 & 0xf0 is 16 and
    // matches, 32 & 0xf0 is 32 and does not.
    return v4[0] == 10 || v4[0] == 127 || (v4[0] == 169 && v4[1] == 254) || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168);
  }
  std::array<unsigned char, 16> v6{};
  if (is_ipv6(host, &v6)) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The second test takes first bytes fc and fd, since 0xfd & 0xfe is 0xfc. The third fixes the
    // top two bits after fe, so fe80 to febf match and fec0 does not.
    return v6 == kLoopback || (v6[0] & 0xfe) == 0xfc || (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);
  }
  return false;
}

bool is_valid_bucket_name(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!all_of(b, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }))
    return false;
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  for (std::string_view bad : {"..", ".-", "-."})
    if (b.find(bad) != std::string_view::npos) return false;
  const std::string s(b);
  return !is_ipv4(s) && !is_ipv6(s);
}

Result<S3Client> create_s3_client(ClientInput in) {
  const std::string_view endpoint_text = base::trim_ascii(in.endpoint);
  auto url = signing::Url::parse(endpoint_text);
  if (!url) return sync_fail("CONFIG_SYNC_INVALID: invalid S3 endpoint");

  const std::string scheme = lower_ascii(url->scheme());
  const std::string path = url->path();
  // The parser drops an empty query or fragment, so the text itself is asked too.
  if ((scheme != "https" && scheme != "http") || !url->host() || url->has_user() || url->has_password() ||
      url->has_query() || url->has_fragment() || endpoint_text.find_first_of("?#") != std::string_view::npos ||
      !(path.empty() || path == "/"))
    return sync_fail("CONFIG_SYNC_INVALID: S3 endpoint must be an HTTP(S) origin without userinfo, path, query or fragment");

  // The host tested is the endpoint's own, before the virtual-hosted form puts the bucket in front
  // of it.
  if (scheme == "http" && !(in.insecure_endpoints_allowed && is_private_endpoint_host(*url->host())))
    return sync_fail("CONFIG_SYNC_INVALID: HTTP requires relaxed network policy and a private LAN endpoint");

  // An empty prefix is fine and adds nothing later. "cfg/" is refused because its last segment is
  // empty, so the slash appended below is the only one.
  if (auto ok = check_object_path(in.prefix, true); !ok) return std::unexpected(ok.error());
  if (!is_valid_bucket_name(in.bucket)) return sync_fail("CONFIG_SYNC_INVALID: invalid S3 bucket name");
  // The region and the key id become part of the Authorization header, hence the narrow byte sets.
  // The secret is only a signing input, so just its length is bounded.
  if (in.region.empty() || in.region.size() > 128 || !all_of(in.region, region_byte) || in.access_key_id.empty() ||
      in.access_key_id.size() > 256 || !all_of(in.access_key_id, access_key_byte) || in.secret_access_key.empty() ||
      in.secret_access_key.size() > 4096)
    return sync_fail("CONFIG_SYNC_INVALID: invalid S3 region or credentials");
  if (in.session_token && (in.session_token->size() > 16384 || !fit_for_header(*in.session_token)))
    return sync_fail("CONFIG_SYNC_INVALID: invalid S3 session token");

  // With bucket "data" and prefix "cfg" the path style gives "data/cfg/". The virtual-hosted style
  // gives "cfg/" and moves the bucket into the host.
  std::string base_path;
  if (in.path_style) {
    base_path = in.bucket + "/";
  } else {
    const std::string host(strip_brackets(*url->host()));
    // A bucket name can only be put in front of a DNS name; an address with a label before it is
    // no address any more.
    if (is_ipv4(host) || is_ipv6(host))
      return sync_fail("CONFIG_SYNC_INVALID: virtual-hosted S3 requires a DNS endpoint");
    if (!url->set_host(in.bucket + "." + host))
      return sync_fail("CONFIG_SYNC_INVALID: invalid virtual-hosted S3 endpoint");
  }
  if (!in.prefix.empty()) base_path += in.prefix + "/";

  auto http = HttpClient::create(in.timeouts);
  if (!http) return sync_fail("CONFIG_SYNC_NETWORK: could not create S3 client");

  S3Client client{std::move(*url), std::move(base_path), std::move(in.region), std::move(in.access_key_id),
                  records::ConnectionCredentials{std::move(in.secret_access_key), std::move(in.session_token)},
                  std::move(http), std::move(in.stop)};
  return client;
}

}  // namespace host::config_sync::transport
