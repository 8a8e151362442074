/*
 * Decides whether a package may be fetched from the host in its URL. check_package_url reduces a
 * URL to a lower-case host and an http flag; is_trusted_package_host then accepts a listed host, a
 * subdomain of one, or the host of the catalog URL. Plain http is refused for non-loopback hosts
 * before any of these matches, and a loopback host must still match one of them.
 */
#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

// Code-hosting hosts whose packages are trusted, with their subdomains.
constexpr std::string_view kTrustedPackageHosts[] = {"github.com", "githubusercontent.com", "gitlab.com"};

std::unexpected<Error> untrusted(std::string text) {
  return fail(ErrorCode::internal, "PLUGIN_MARKET_UNTRUSTED_HOST: " + text);
}

bool dotted_quad_127(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    auto at = host.find('.', start);
    auto part = host.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    // At most three digits keeps `v` at 999 or less, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts == 4;
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || dotted_quad_127(host);
}

}  // namespace

Result<PackageUrlHost> check_package_url(std::string_view url) {
  const std::string text = base::ascii_lower(base::trim(url));
  PackageUrlHost out;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = std::string_view(text).substr(8);
  } else if (text.starts_with("http://")) {
    rest = std::string_view(text).substr(7);
    out.is_http = true;
  } else {
    return untrusted("package url must use https");
  }
  // Cutting here first means an "@" in the path or query is not mistaken for credentials.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return untrusted("package url is missing a host");
  if (authority.find('@') != std::string_view::npos) return untrusted("package url must not embed credentials");
  // An IPv6 host contains colons itself, so it ends at the bracket: "[::1]:8080" gives "::1".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return untrusted("package url host is malformed");
    out.host = std::string(authority.substr(1, close - 1));
  } else {
    out.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (out.host.empty()) return untrusted("package url is missing a host");
  return out;
}

Status is_trusted_package_host(std::string_view package_url, std::string_view catalog_url) {
  auto package = check_package_url(package_url);
  if (!package) return std::unexpected(package.error());
  const std::string& host = package->host;
  if (package->is_http && !is_loopback(host)) return untrusted(host + " must be reached over https");
  // The character before the suffix must be a dot: "api.github.com" matches, "notgithub.com" does
  // not.
  for (auto trusted : kTrustedPackageHosts)
    if (host == trusted || (host.size() > trusted.size() && host.ends_with(trusted) &&
                            host[host.size() - trusted.size() - 1] == '.'))
      return {};
  // A catalog URL that fails to parse only removes this option. Ports and schemes are not
  // compared.
  if (auto catalog = check_package_url(catalog_url); catalog && catalog->host == host) return {};
  return untrusted(host + " is not an allowed package host");
}

}  // namespace host::plugins::validation
