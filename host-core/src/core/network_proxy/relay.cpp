#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.hpp"
#include "core/network_proxy/network_proxy.hpp"

namespace host::network_proxy {
namespace {

struct RelaySlot {
  std::shared_mutex mu;
  std::optional<std::string> url;
};
RelaySlot& relay_slot() {
  static RelaySlot slot;
  return slot;
}

constexpr std::string_view kRelayPrefix = "socks5://system-auto:";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::vector<std::string> bypass_list(std::string_view bypass) {
  std::string joined;
  while (true) {
    auto comma = bypass.find(',');
    std::string_view piece = base::trim(bypass.substr(0, comma));
    if (!piece.empty() && piece != "<local>") {
      if (!joined.empty()) joined += ',';
      joined += piece;
    }
    if (comma == std::string_view::npos) break;
    bypass.remove_prefix(comma + 1);
  }
  if (joined.empty()) return {};
  return {"--noproxy", joined};
}

}  // namespace

std::optional<std::string> configure_system_proxy_relay(std::string_view raw) {
  std::string_view url = base::trim(raw);
  if (url.size() > 2048) return "system proxy relay URL is too long";
  auto at = url.find('@');
  if (at == std::string_view::npos) return "system proxy relay URL must contain local credentials";
  if (at < kRelayPrefix.size() || !url.starts_with(kRelayPrefix))
    return "system proxy relay must use the internal SOCKS5 route";
  if (at != kRelayPrefix.size() + 64) return "system proxy relay credential is invalid";
  for (std::size_t i = kRelayPrefix.size(); i < at; ++i)
    if (!is_hex(url[i])) return "system proxy relay credential is invalid";
  std::string_view rest = url.substr(at + 1);
  if (!rest.starts_with("127.0.0.1:")) return "system proxy relay must bind to IPv4 loopback";
  if (!is_port(rest.substr(10))) return "system proxy relay port is invalid";
  std::unique_lock lock(relay_slot().mu);
  relay_slot().url = std::string(url);
  return std::nullopt;
}

std::vector<std::string> build_curl_proxy_args() {
  const ProxyMode mode = current_proxy_mode();
  switch (mode.kind) {
    case ProxyMode::Kind::direct:
      return {"--noproxy", "*"};
    case ProxyMode::Kind::custom: {
      std::vector<std::string> args{"--proxy", mode.url};
      for (auto& a : bypass_list(mode.bypass)) args.push_back(std::move(a));
      return args;
    }
    case ProxyMode::Kind::system:
      break;
  }
  std::optional<std::string> relay;
  {
    std::shared_lock lock(relay_slot().mu);
    relay = relay_slot().url;
  }
  if (!relay) return {};
  // With socks5h the relay resolves host names itself.
  if (auto pos = relay->find("socks5://"); pos != std::string::npos) relay->replace(pos, 9, "socks5h://");
  return {"--proxy", *relay};
}

Result<std::string> curl_config_lines(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string_view option = args[i];
    if (option.starts_with("--")) option.remove_prefix(2);
    out.append(option);
    out += " = \"";
    for (char c : args[i + 1]) {
      const auto u = static_cast<unsigned char>(c);
      // A line break would end the quoted value and start an option of its own.
      if (u < 0x20 || u == 0x7F) return fail("proxy setting contains a control character");
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

Result<std::string> build_curl_proxy_config() { return curl_config_lines(build_curl_proxy_args()); }

}  // namespace host::network_proxy
