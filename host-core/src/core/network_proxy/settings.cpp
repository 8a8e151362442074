#include <mutex>
#include <shared_mutex>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "core/network_proxy/network_proxy.hpp"

namespace host::network_proxy {
namespace {

struct ModeSlot {
  std::shared_mutex mu;
  ProxyMode mode;
};
ModeSlot& mode_slot() {
  static ModeSlot slot;
  return slot;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string trimmed_text(const nlohmann::json* value) {
  if (!value || !value->is_string()) return {};
  return std::string(base::trim(value->get_ref<const std::string&>()));
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (base::is_white_space(base::decode_at(text, i, len))) return true;
    i += len;
  }
  return false;
}


}  // namespace

ProxyMode proxy_mode_from_settings(const nlohmann::json* document) {
  if (!document || !document->is_object()) return {};
  const nlohmann::json* proxy = member(*document, "networkProxy");
  if (!proxy || !proxy->is_object()) return {};
  const nlohmann::json* mode = member(*proxy, "mode");
  if (!mode || !mode->is_string()) return {};
  if (*mode == "direct") return {ProxyMode::Kind::direct, {}, {}};
  if (*mode != "custom") return {};
  std::string url = trimmed_text(member(*proxy, "url"));
  std::string bypass = trimmed_text(member(*proxy, "bypass"));
  if (bypass.empty()) bypass = kDefaultBypass;
  if (url.empty()) return {ProxyMode::Kind::direct, {}, {}};
  return {ProxyMode::Kind::custom, std::move(url), std::move(bypass)};
}

void apply_proxy_settings(const nlohmann::json* document) {
  ProxyMode mode = proxy_mode_from_settings(document);
  std::unique_lock lock(mode_slot().mu);
  mode_slot().mode = std::move(mode);
}

ProxyMode current_proxy_mode() {
  std::shared_lock lock(mode_slot().mu);
  return mode_slot().mode;
}

std::expected<std::string, std::string> validate_proxy_url(std::string_view raw) {
  std::string_view url = base::trim(raw);
  if (url.empty()) return std::unexpected("proxy URL is required");
  if (url.size() > 2048) return std::unexpected("proxy URL is too long");
  if (has_white_space(url)) return std::unexpected("proxy URL must not contain whitespace");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("proxy URL must include a scheme");
  const std::string scheme = base::ascii_lower(url.substr(0, sep));
  static constexpr std::string_view kSchemes[] = {"http",   "https",   "socks",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (auto s : kSchemes) known = known || scheme == s;
  if (!known) return std::unexpected("proxy scheme must be http, https, or socks5");
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return std::unexpected("proxy URL must include a host");
  return std::string(url);
}

std::optional<std::string> validate_proxy_setting(const nlohmann::json& patch) {
  if (!patch.is_object()) return std::nullopt;
  const nlohmann::json* proxy = member(patch, "networkProxy");
  if (!proxy || proxy->is_null()) return std::nullopt;
  if (!proxy->is_object()) return "networkProxy must be an object";
  const nlohmann::json* mode = member(*proxy, "mode");
  std::string kind = mode && mode->is_string() ? mode->get<std::string>() : "system";
  if (kind != "system" && kind != "direct" && kind != "custom") return "unknown networkProxy.mode '" + kind + "'";
  if (kind != "custom") return std::nullopt;
  const nlohmann::json* url = member(*proxy, "url");
  auto checked = validate_proxy_url(url && url->is_string() ? url->get_ref<const std::string&>() : std::string());
  if (!checked) return checked.error();
  return std::nullopt;
}

}  // namespace host::network_proxy
