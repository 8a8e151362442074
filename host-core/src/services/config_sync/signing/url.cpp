/*
 * Wraps a libcurl URL handle as a copyable value. parse fills the handle, the accessors read one
 * component at a time through part, and the setters and text go through the same parser. A
 * unique_ptr owns the handle, so a copy has to duplicate it and a move just passes it on.
 */
#include "services/config_sync/signing/url.hpp"

#include <curl/curl.h>

namespace host::config_sync::signing {

void Url::Free::operator()(Curl_URL* u) const { curl_url_cleanup(u); }

std::optional<Url> Url::parse(std::string_view text) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  // Owns the handle from here on, so a refused text frees it on return.
  Url url(h);
  const std::string owned(text);
  if (curl_url_set(h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return url;
}

Url::Url(const Url& other) : handle_(curl_url_dup(other.handle_.get())) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) handle_.reset(curl_url_dup(other.handle_.get()));
  return *this;
}

Url::~Url() = default;

std::optional<std::string> Url::part(int which, unsigned flags) const {
  char* out = nullptr;
  // libcurl reports an absent component as an error code, which becomes none here; a moved-from
  // Url has no handle and yields none as well.
  if (!handle_ || curl_url_get(handle_.get(), static_cast<CURLUPart>(which), &out, flags) != CURLUE_OK) return std::nullopt;
  std::string value(out ? out : "");
  curl_free(out);
  return value;
}

std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }

std::optional<std::string> Url::host() const {
  auto h = part(CURLUPART_HOST);
  if (h && h->empty()) return std::nullopt;
  return h;
}

std::optional<std::string> Url::port() const { return part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT); }

std::string Url::path() const { return part(CURLUPART_PATH).value_or(""); }
bool Url::has_user() const { return part(CURLUPART_USER).has_value(); }
bool Url::has_password() const { return part(CURLUPART_PASSWORD).has_value(); }
bool Url::has_query() const { return part(CURLUPART_QUERY).has_value(); }
bool Url::has_fragment() const { return part(CURLUPART_FRAGMENT).has_value(); }

bool Url::set_host(std::string_view host) {
  const std::string owned(host);
  return curl_url_set(handle_.get(), CURLUPART_HOST, owned.c_str(), 0) == CURLUE_OK;
}

bool Url::set_path(std::string_view path) {
  const std::string owned(path);
  return curl_url_set(handle_.get(), CURLUPART_PATH, owned.c_str(), 0) == CURLUE_OK;
}

std::string Url::text() const { return part(CURLUPART_URL).value_or(""); }

}  // namespace host::config_sync::signing
