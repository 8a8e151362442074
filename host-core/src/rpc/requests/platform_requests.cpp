#include "rpc/requests/platform_requests.hpp"

#include "core/keyboard/global_shortcut.hpp"
#include "core/network_proxy/network_proxy.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/window.hpp"
#include "core/window/corner_preference.hpp"

namespace host::rpc::platform_rpc {
namespace {

struct RelayParams {
  std::string url;
};

// The binding as given, null included; the shortcut judges it.
struct ShortcutParams {
  std::optional<nlohmann::json> binding;
};

struct ShortcutAnswer {
  bool enabled = false;
};

}  // namespace
}  // namespace host::rpc::platform_rpc

namespace host::records {
template <>
struct RecordTraits<rpc::platform_rpc::RelayParams> {
  using R = rpc::platform_rpc::RelayParams;
  static constexpr std::string_view name = "RelayParams";
  static inline const auto fields = std::tuple{required("url", &R::url)};
};

template <>
struct RecordTraits<rpc::platform_rpc::ShortcutParams> {
  using R = rpc::platform_rpc::ShortcutParams;
  static constexpr std::string_view name = "ShortcutParams";
  static inline const auto fields = std::tuple{optional("binding", &R::binding)};
};

template <>
struct RecordTraits<rpc::platform_rpc::ShortcutAnswer> {
  using R = rpc::platform_rpc::ShortcutAnswer;
  static constexpr std::string_view name = "ShortcutAnswer";
  static inline const auto fields = std::tuple{required("enabled", &R::enabled)};
};
}  // namespace host::records

namespace host::rpc::platform_rpc {

void register_platform_methods(MethodTable& table) {
  table.add<ShortcutParams, ShortcutAnswer>("keyboard.setGlobalShortcut", {.lock = Lock::not_taken},
                            [](Call&, const ShortcutParams& p) -> Reply {
                              const bool enabled =
                                  keyboard::global_shortcut().set_binding(p.binding ? &*p.binding : nullptr);
                              return records::encode(ShortcutAnswer{enabled});
                            });
  table.answers("keyboard.setGlobalShortcut", {});
  // A decoding failure answers the decoder's message.
  table.add<records::SetNativeCornerPreferenceParams, records::CornerPreferenceAnswer, ParamsMode::strict>(
      "window.setNativeCornerPreference", {.lock = Lock::not_taken},
      [](Call&, const records::SetNativeCornerPreferenceParams& p) -> Reply {
        return window::set_native_corner_preference(p);
      });
  // A window the shell does not own is refused; a failed attribute call answers its own text.
  table.answers("window.setNativeCornerPreference", {ErrorCode::invalid_params, ErrorCode::unauthorized,
                                                     ErrorCode::internal});
  table.add<RelayParams, records::OkAnswer>("network.configureSystemProxyRelay", {.lock = Lock::not_taken},
                         [](Call&, const RelayParams& p) -> Reply {
                           if (auto refused = network_proxy::configure_system_proxy_relay(p.url))
                             return std::unexpected(Error::invalid_params(std::move(*refused)));
                           return records::encode(records::OkAnswer{});
                         });
  table.answers("network.configureSystemProxyRelay", {ErrorCode::invalid_params});
}

}  // namespace host::rpc::platform_rpc
