#pragma once
// An absolute URL as libcurl's parser reads and writes it: the one form that the endpoint
// checks, the signer and the sender all see, so the signed host and path are the sent ones.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;

namespace host::config_sync::signing {

class Url {
 public:
  // Any scheme is kept so the caller can refuse it with its own words; none for text that
  // is not an absolute URL.
  static std::optional<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

  std::string scheme() const;
  // As written in the URL, IPv6 literals with their brackets; none when there is no host.
  std::optional<std::string> host() const;
  // Only a port named explicitly and other than the scheme's default.
  std::optional<std::string> port() const;
  std::string path() const;
  bool has_user() const;
  bool has_password() const;
  bool has_query() const;
  bool has_fragment() const;

  // False when the parser refuses the host.
  bool set_host(std::string_view host);
  // The path is taken as already encoded.
  bool set_path(std::string_view path);

  std::string text() const;

 private:
  struct Free {
    void operator()(Curl_URL* u) const;
  };
  explicit Url(Curl_URL* handle) : handle_(handle) {}
  std::optional<std::string> part(int which, unsigned flags = 0) const;
  std::unique_ptr<Curl_URL, Free> handle_;
};

}  // namespace host::config_sync::signing
