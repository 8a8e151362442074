#include "rpc/requests/plugins_requests.hpp"

#include "core/logging/logging.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/providers/plugin_providers.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/plugin_answers.hpp"
#include "rpc/requests/capability_params.hpp"

namespace host::rpc::plugins_rpc {

struct LocaleParams {
  std::string locale;
};

struct ResolveParams {
  std::string executionId;
  WholeParams answer;  // the whole params object is the answer
};

struct PathParams {
  std::string path;
};

struct InstallParams {
  std::string path;
  bool enable = true;
  std::optional<TextList> grantedPermissions;
};

struct PackageParams {
  std::string path;
  bool enable = true;
  std::optional<TextList> grantedPermissions;
  std::optional<std::string> expectedShasum;
};

struct AutoUpdateParams {
  std::string id;
  bool enabled = false;
};

struct PermissionsParams {
  std::string id;
  TextList permissions;
};

}  // namespace host::rpc::plugins_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::plugins_rpc::LocaleParams> {
  using R = rpc::plugins_rpc::LocaleParams;
  static constexpr std::string_view name = "LocaleParams";
  static inline const auto fields = std::tuple{defaulted("locale", &R::locale, std::string())};
};

template <>
struct RecordTraits<rpc::plugins_rpc::ResolveParams> {
  using R = rpc::plugins_rpc::ResolveParams;
  static constexpr std::string_view name = "ResolveParams";
  static inline const auto fields = std::tuple{required("executionId", &R::executionId), required("params", &R::answer)};
};

template <>
struct RecordTraits<rpc::plugins_rpc::PathParams> {
  using R = rpc::plugins_rpc::PathParams;
  static constexpr std::string_view name = "PathParams";
  static inline const auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct RecordTraits<rpc::plugins_rpc::InstallParams> {
  using R = rpc::plugins_rpc::InstallParams;
  static constexpr std::string_view name = "InstallParams";
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      defaulted("enable", &R::enable, true),
      optional("grantedPermissions", &R::grantedPermissions),
  };
};

template <>
struct RecordTraits<rpc::plugins_rpc::PackageParams> {
  using R = rpc::plugins_rpc::PackageParams;
  static constexpr std::string_view name = "PackageParams";
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      defaulted("enable", &R::enable, true),
      optional("grantedPermissions", &R::grantedPermissions),
      optional("expectedShasum", &R::expectedShasum),
  };
};

template <>
struct RecordTraits<rpc::plugins_rpc::AutoUpdateParams> {
  using R = rpc::plugins_rpc::AutoUpdateParams;
  static constexpr std::string_view name = "AutoUpdateParams";
  static inline const auto fields = std::tuple{required("id", &R::id), defaulted("enabled", &R::enabled, false)};
};

template <>
struct RecordTraits<rpc::plugins_rpc::PermissionsParams> {
  using R = rpc::plugins_rpc::PermissionsParams;
  static constexpr std::string_view name = "PermissionsParams";
  static inline const auto fields = std::tuple{required("id", &R::id), defaulted("permissions", &R::permissions, rpc::TextList{})};
};

}  // namespace host::records

namespace host::rpc::plugins_rpc {
namespace {

using Json = nlohmann::json;
using plugins::install::PluginRegistryState;
namespace install = plugins::install;

// A registry change that failed (in practice a save): internal, with its whole chain.
Error registry_failure(const Error& error) { return Error::internal(error.chain()); }

void warn_provider_failure(std::string_view what, std::string_view id, const Error& error) {
  logging::get(logging::kRpcTarget)->warn("{} for {}: {}", what, id, error.chain());
}

Reply changed(install::Changed result) {
  if (!result) return std::unexpected(registry_failure(result.error()));
  return records::encode(records::PluginAnswer{std::move(*result)});
}

Reply load_dev(Call& call, const PathParams& p) {
  auto& host = call.host();
  auto summary = install::load_dev_plugin(host.plugins, p.path);
  if (!summary) {
    const std::string text = summary.error().chain();
    const bool invalid = text.find("PLUGIN_INVALID") != std::string::npos;
    return std::unexpected(Error(invalid ? ErrorCode::plugin_invalid : ErrorCode::plugin_load_failed, text));
  }
  install::RegistryView view(host.plugins);
  if (auto ok = plugins::providers::sync_plugin_providers(host.db, host.secrets, view, summary->id, true); !ok)
    warn_provider_failure("plugin provider sync failed", summary->id, ok.error());
  return records::encode(records::PluginAnswer{std::move(*summary)});
}

// The package is read and copied without the lock: its size and its speed are not ours.
Reply install_from(Call& call, const std::string& path, install::PluginInstallOptions options) {
  std::string data_dir;
  {
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    data_dir = (*guard)->plugins.data_dir;
  }
  auto staged = install::stage_package(data_dir, path, options);
  if (!staged) return std::unexpected(plugin_error_from_error(staged.error()));
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto result = install::commit_package((*guard)->plugins, *staged, options);
  if (!result) return std::unexpected(plugin_error_from_error(result.error()));
  return records::encode(records::PluginInstallAnswer{std::move(*result)});
}

install::PluginInstallOptions install_options(bool enable, const std::optional<TextList>& granted) {
  install::PluginInstallOptions options;
  options.source = "installed";
  options.enable = enable;
  if (granted) options.grantedPermissions = granted->items;
  return options;
}

Reply set_enabled(Call& call, const IdParams& p, bool enable) {
  auto& host = call.host();
  auto result = install::set_plugin_enabled(host.plugins, p.id, enable);
  if (!result) return std::unexpected(registry_failure(result.error()));
  if (*result) {
    if (enable) {
      install::RegistryView view(host.plugins);
      if (auto ok = plugins::providers::sync_plugin_providers(host.db, host.secrets, view, p.id, true); !ok)
        warn_provider_failure("plugin provider sync failed", p.id, ok.error());
    } else if (auto ok = plugins::providers::set_plugin_providers_enabled(host.db, p.id, false); !ok) {
      warn_provider_failure("plugin provider disable failed", p.id, ok.error());
    }
  }
  return records::encode(records::PluginAnswer{std::move(*result)});
}

}  // namespace

Error plugin_error_from_error(const Error& error) {
  static constexpr std::pair<std::string_view, ErrorCode> kTable[] = {
      {"PLUGIN_INVALID", ErrorCode::plugin_invalid},
      {"PLUGIN_LOAD_FAILED", ErrorCode::plugin_load_failed},
      {"PLUGIN_INTEGRITY", ErrorCode::plugin_integrity},
      {"PLUGIN_PERMISSION_DENIED", ErrorCode::plugin_permission_denied},
      {"PLUGIN_NOT_FOUND", ErrorCode::unknown_entry},
      {"PLUGIN_CANCELLED", ErrorCode::plugin_cancelled},
      {"PLUGIN_MARKET_NOT_PUBLISHED", ErrorCode::market_not_published},
      {"PLUGIN_MARKET_ARCHIVED", ErrorCode::market_archived},
      {"PLUGIN_MARKET_NOT_FOUND", ErrorCode::market_not_found},
      {"PLUGIN_MARKET_RATE_LIMITED", ErrorCode::market_rate_limited},
      {"PLUGIN_MARKET_NO_SOURCE", ErrorCode::market_no_source},
      {"PLUGIN_NETWORK", ErrorCode::plugin_network},
  };
  const std::string& text = error.message;
  const auto colon = text.find(':');
  if (colon != std::string::npos && colon > 0) {
    const std::string_view code(text.data(), colon);
    const bool well_formed = code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string_view::npos;
    if (well_formed)
      for (const auto& [name, value] : kTable)
        if (name == code) return Error(value, text);
  }
  return Error::internal(text);
}

void register_plugin_methods(MethodTable& table) {
  // None answers before start-up has written the market catalog and its sample packages.
  constexpr MethodRules kLocked{.lock = Lock::taken, .after_market_seed = true};
  constexpr MethodRules kUnlocked{.lock = Lock::not_taken, .after_market_seed = true};
  table.add<NoParams, records::PluginListAnswer>("plugins.list", kLocked, [](Call& call, NoParams) -> Reply {
    return records::encode(records::PluginListAnswer{install::list_plugins(call.host().plugins)});
  });
  table.answers("plugins.list", {});
  table.add<IdParams, records::PluginPermissionsAnswer>("plugins.getPermissions", kLocked, [](Call& call, const IdParams& p) -> Reply {
    for (const auto& e : call.host().plugins.registry)
      if (e.id == p.id) return records::encode(records::PluginPermissionsAnswer{e.permissions});
    return records::encode(records::PluginPermissionsAnswer{});
  });
  table.answers("plugins.getPermissions", {});
  table.add<LocaleParams, records::PluginLocaleAnswer>("plugins.setLocale", kLocked, [](Call& call, const LocaleParams& p) -> Reply {
    auto& plugins = call.host().plugins;
    install::set_plugin_locale(plugins, p.locale);
    return records::encode(records::PluginLocaleAnswer{true, plugins.locale});
  });
  table.answers("plugins.setLocale", {});
  table.add<IdParams, records::PluginAnswer>("plugins.enable", kLocked, [](Call& call, const IdParams& p) { return set_enabled(call, p, true); });
  table.answers("plugins.enable", {});
  table.add<IdParams, records::PluginAnswer>("plugins.disable", kLocked, [](Call& call, const IdParams& p) { return set_enabled(call, p, false); });
  table.answers("plugins.disable", {});
  table.add<AutoUpdateParams, records::PluginAnswer>("plugins.setAutoUpdate", kLocked, [](Call& call, const AutoUpdateParams& p) {
    return changed(install::set_auto_update(call.host().plugins, p.id, p.enabled));
  });
  table.answers("plugins.setAutoUpdate", {});
  table.add<PermissionsParams, records::PluginAnswer>("plugins.grantPermissions", kLocked, [](Call& call, const PermissionsParams& p) {
    return changed(install::grant_permissions(call.host().plugins, p.id, p.permissions.items));
  });
  table.answers("plugins.grantPermissions", {});
  table.add<PermissionsParams, records::PluginAnswer>("plugins.revokePermissions", kLocked, [](Call& call, const PermissionsParams& p) {
    return changed(install::revoke_permissions(call.host().plugins, p.id, p.permissions.items));
  });
  table.answers("plugins.revokePermissions", {});
  // The scope is checked before the lock is asked for.
  table.add<IdScopeParams, records::PluginAnswer>("plugins.setScope", kUnlocked, [](Call& call, const IdScopeParams& p) -> Reply {
    auto scope = activation_scope(p.scope, p.mode, p.projects);
    if (!scope) return std::unexpected(scope.error());
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return changed(install::set_plugin_scope((*guard)->plugins, p.id, *scope));
  });
  table.answers("plugins.setScope", {ErrorCode::invalid_params});
  table.add<IdParams, records::OkAnswer>("plugins.uninstall", kLocked, [](Call& call, const IdParams& p) -> Reply {
    auto& host = call.host();
    auto removed = install::uninstall_plugin(host.plugins, p.id);
    if (!removed) return std::unexpected(registry_failure(removed.error()));
    if (*removed)
      if (auto ok = plugins::providers::remove_plugin_providers(host.db, host.secrets, p.id); !ok)
        warn_provider_failure("plugin provider removal failed", p.id, ok.error());
    return records::encode(records::OkAnswer{*removed});
  });
  table.answers("plugins.uninstall", {});
  table.add<PathParams, records::PluginAnswer>("plugins.loadDev", kLocked, load_dev);
  table.answers("plugins.loadDev", {ErrorCode::plugin_invalid, ErrorCode::plugin_load_failed});
  table.add<InstallParams, records::PluginInstallAnswer>("plugins.installFromPath", kUnlocked, [](Call& call, const InstallParams& p) {
    return install_from(call, p.path, install_options(p.enable, p.grantedPermissions));
  });
  // A package that does not validate, a missing main entry, a permission not granted.
  table.answers("plugins.installFromPath", {ErrorCode::plugin_invalid, ErrorCode::plugin_load_failed,
                                            ErrorCode::plugin_permission_denied});
  table.add<PackageParams, records::PluginInstallAnswer>("plugins.installFromPackage", kUnlocked, [](Call& call, const PackageParams& p) {
    auto options = install_options(p.enable, p.grantedPermissions);
    options.expectedShasum = p.expectedShasum;
    return install_from(call, p.path, std::move(options));
  });
  // The same, and a digest other than the expected one.
  table.answers("plugins.installFromPackage", {ErrorCode::plugin_invalid, ErrorCode::plugin_load_failed,
                                               ErrorCode::plugin_permission_denied, ErrorCode::plugin_integrity});
  // The waiter is taken under the lock and answered after it is let go.
  table.add<ResolveParams, records::OkAnswer>("plugins.resolveExecution", kUnlocked, [](Call& call, ResolveParams p) -> Reply {
    std::shared_ptr<state::RemoteReply> waiter;
    {
      auto guard = call.ctx.lock_state();
      if (!guard) return std::unexpected(guard.error());
      waiter = state::take_plugin_execution(**guard, p.executionId);
    }
    if (!waiter) return std::unexpected(Error(ErrorCode::unknown_entry, "unknown executionId"));
    waiter->send(std::move(p.answer.value));
    return records::encode(records::OkAnswer{true});
  });
  table.answers("plugins.resolveExecution", {ErrorCode::unknown_entry});
}

}  // namespace host::rpc::plugins_rpc
