/*
 * Adds three desktop methods to the table: the global shortcut, the native window corners and the
 * system proxy relay. Each passes its parameters straight to its platform module and runs without
 * the state lock, as none of them uses the host state.
 */
#include "rpc/platform_requests.hpp"

#include "keyboard/global_shortcut.hpp"
#include "network_proxy/network_proxy.hpp"
#include "window/corner_preference.hpp"

namespace host::rpc {
namespace {

struct RelayParams {
  std::string url;
};

}  // namespace
}  // namespace host::rpc

namespace host::records {
template <>
struct RecordTraits<rpc::RelayParams> {
  using R = rpc::RelayParams;
  static constexpr std::string_view name = "RelayParams";
  // With this field list the table decodes the parameters into a RelayParams before the handler
  // runs, and url is required.
  static inline const auto fields = std::tuple{required("url", &R::url)};
};
}  // namespace host::records

namespace host::rpc {

void register_platform_methods(MethodTable& table) {
  table.add<RawParams>("keyboard.setGlobalShortcut", {.lock = Lock::not_taken}, [](Call&, const RawParams& p) -> Reply {
    const bool enabled = keyboard::global_shortcut().set_binding(member(p.value, "binding"));
    return nlohmann::json{{"enabled", enabled}};
  });
  table.add<RawParams>("window.setNativeCornerPreference", {.lock = Lock::not_taken},
                       [](Call&, const RawParams& p) -> Reply { return window::set_native_corner_preference(p.value); });
  table.add<RelayParams>("network.configureSystemProxyRelay", {.lock = Lock::not_taken},
                         [](Call&, const RelayParams& p) -> Reply {
                           // The call returns a refusal text or nothing; a text becomes the
                           // invalid-params error, and nothing means success.
                           if (auto refused = network_proxy::configure_system_proxy_relay(p.url))
                             return std::unexpected(Error::invalid_params(std::move(*refused)));
                           return nlohmann::json{{"ok", true}};
                         });
}

}  // namespace host::rpc
