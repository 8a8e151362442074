#pragma once
// How the host's curl downloads reach the network: the process-wide proxy mode from the
// `networkProxy` setting, the system proxy relay the shell registers, and the TLS argument
// that depends on the local curl. Proxy URLs may carry credentials, so the proxy options
// travel as curl config lines on curl's stdin ("--config -"), never on its command line,
// and are never logged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"

namespace host::network_proxy {

inline constexpr std::string_view kDefaultBypass =
    "localhost,127.0.0.1,::1,<local>,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";

struct ProxyMode {
  enum class Kind { system, direct, custom };
  Kind kind = Kind::system;
  std::string url;     // custom only: trimmed, never empty
  std::string bypass;  // custom only: trimmed, never empty
  friend bool operator==(const ProxyMode&, const ProxyMode&) = default;
};

// The mode a settings document (or none) stands for; lenient, never fails.
ProxyMode proxy_mode_from_settings(const nlohmann::json* document);
// Replaces the process-wide mode with the one of the document.
void apply_proxy_settings(const nlohmann::json* document);
ProxyMode current_proxy_mode();

// The check of a settings.set patch: nothing, or the refusal's message.
std::optional<std::string> validate_proxy_setting(const nlohmann::json& patch);
// The trimmed URL, or the refusal's message.
std::expected<std::string, std::string> validate_proxy_url(std::string_view url);

// Registers the shell's local SOCKS5 relay; nothing, or the refusal's message.
std::optional<std::string> configure_system_proxy_relay(std::string_view url);

// The proxy options as option/value pairs: none, "--noproxy" "*", or "--proxy" URL with an
// optional "--noproxy" list.
std::vector<std::string> build_curl_proxy_args();

// Option/value pairs as curl config lines ("proxy = \"...\"\n"): values are quoted with
// backslashes and quotes escaped; a control character in any of them is refused.
Result<std::string> curl_config_lines(const std::vector<std::string>& args);
// The proxy options as config text for `curl --config -`.
Result<std::string> build_curl_proxy_config();

// What the local curl said about itself: stdout of "--version" and of "--help all", each
// empty when that run failed; "--help all" is run only for a Schannel curl, the one kind
// whose help is read.
struct CurlProbe {
  std::string version;
  std::string help;
};
// Runs curl now (found on PATH), without caching.
CurlProbe run_curl_probe();
// The probe of this process: run once on first use, then held.
const CurlProbe& probe_curl();
// "--ssl-revoke-best-effort" when the probe shows a Schannel curl that knows it.
std::vector<std::string> tls_args_for(const CurlProbe& probe);
std::vector<std::string> build_curl_tls_args();

}  // namespace host::network_proxy
