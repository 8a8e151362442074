/*
 * Answers the plugins.* requests by reading or changing the plug-in registry held in HostState.
 * The registered names all lead to one handler, which takes the state lock itself so that copying
 * a package and answering a waiting execution can happen outside it. Branches that need no plug-in
 * id come first; the rest share a single id check. Loading, enabling, disabling and uninstalling
 * change the registry first and then bring the plug-in's providers in line, and a failure in that
 * second step is logged without failing the request. For package installs, the word that leads the
 * failure text picks the error code.
 */
#include "rpc/plugins_rpc.hpp"

#include "logging/logging.hpp"
#include "plugins/install/install.hpp"
#include "providers/plugin_providers.hpp"
#include "rpc/params.hpp"
#include "rpc/request_params.hpp"

namespace host::rpc::plugins_rpc {
namespace {

using Json = nlohmann::json;
using plugins::install::PluginRegistryState;
namespace install = plugins::install;

Json summary_value(const records::PluginSummary& s) { return records::encode(s); }

// An empty optional is an answer and not an error: it gives {"plugin": null}, so a caller has to
// look at the member and not just at success.
Json plugin_or_null(const std::optional<records::PluginSummary>& s) {
  return Json{{"plugin", s ? summary_value(*s) : Json(nullptr)}};
}

// A registry change that failed (in practice a save): internal, with its whole chain.
Error registry_failure(const Error& error) { return Error::internal(error.chain()); }

std::optional<std::string> text_param(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A list of texts counts only as an array of texts; anything else is not given.
std::optional<std::vector<std::string>> text_list_param(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

void warn_provider_failure(std::string_view what, std::string_view id, const Error& error) {
  logging::get(logging::kRpcTarget)->warn("{} for {}: {}", what, id, error.chain());
}

// Shared ending of the changes that touch nothing but the registry (scope, auto-update,
// permissions). A failure turns into an internal error; success without a summary still answers,
// with a null plugin.
Reply changed(install::Changed result) {
  if (!result) return std::unexpected(registry_failure(result.error()));
  return plugin_or_null(*result);
}

// Each guard lives in its own branch or block and ends there, so no path asks for the lock while
// it still holds it. Keep that when adding a branch.
Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "plugins.list") {
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    Json list = Json::array();
    for (const auto& s : install::list_plugins((*guard)->plugins)) list.push_back(summary_value(s));
    return Json{{"plugins", std::move(list)}};
  }
  if (m == "plugins.setLocale") {
    const std::string locale = text_param(p, "locale").value_or("");
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    install::set_plugin_locale((*guard)->plugins, locale);
    // The locale is read back from the registry, so the reply shows what is now stored and not
    // simply what was asked for.
    return Json{{"ok", true}, {"locale", (*guard)->plugins.locale}};
  }
  if (m == "plugins.resolveExecution") {
    auto execution = text_param(p, "executionId");
    if (!execution) return std::unexpected(missing("executionId"));
    std::shared_ptr<state::RemoteReply> waiter;
    {
      auto guard = call.ctx.lock_state();
      if (!guard) return std::unexpected(guard.error());
      // The waiter is taken out of the state under the lock, so two answers to the same execution
      // cannot both get it; the reply itself goes out after the block has released the lock.
      waiter = state::take_plugin_execution(**guard, *execution);
    }
    if (!waiter) return std::unexpected(Error(ErrorCode::unknown_entry, "unknown executionId"));
    waiter->send(p);  // the whole params object is the answer
    return Json{{"ok", true}};
  }
  if (m == "plugins.installFromPath" || m == "plugins.installFromPackage" || m == "plugins.loadDev") {
    auto path = text_param(p, "path");
    if (!path) return std::unexpected(missing("path"));
    if (m == "plugins.loadDev") {
      // Unlike the package installs below, a development load keeps the lock from the load through
      // the provider sync.
      auto guard = call.ctx.lock_state();
      if (!guard) return std::unexpected(guard.error());
      auto& host = **guard;
      auto summary = install::load_dev_plugin(host.plugins, *path);
      if (!summary) {
        const std::string text = summary.error().chain();
        // The code word is searched for anywhere in the chain. A chain such as "load:
        // PLUGIN_INVALID: x" gives plugin_invalid here, whereas plugin_error_from_error would take
        // "load" as the code and answer internal.
        const bool invalid = text.find("PLUGIN_INVALID") != std::string::npos;
        return std::unexpected(Error(invalid ? ErrorCode::plugin_invalid : ErrorCode::plugin_load_failed, text));
      }
      install::RegistryView view(host.plugins);
      // The plug-in is already loaded at this point, so a failed sync is logged and the request
      // still answers with the summary.
      if (auto ok = plugins::providers::sync_plugin_providers(host.db, host.secrets, view, summary->id, true); !ok)
        warn_provider_failure("plugin provider sync failed", summary->id, ok.error());
      return Json{{"plugin", summary_value(*summary)}};
    }
    install::PluginInstallOptions options;
    options.source = "installed";
    options.enable = flag_unless_false(p, "enable");
    // Left empty when the list is absent or holds a non-text, which stays distinct from a list
    // given as [].
    options.grantedPermissions = text_list_param(p, "grantedPermissions");
    // Only installFromPackage reads the expected sum; one sent with installFromPath is ignored.
    if (m == "plugins.installFromPackage") options.expectedShasum = text_param(p, "expectedShasum");
    std::string data_dir;
    {
      auto guard = call.ctx.lock_state();
      if (!guard) return std::unexpected(guard.error());
      // Copied out because the guard ends with this block and staging must not touch the state
      // without it.
      data_dir = (*guard)->plugins.data_dir;
    }
    // The package is read and copied without the lock: its size and its speed are not ours.
    auto staged = install::stage_package(data_dir, *path, options);
    if (!staged) return std::unexpected(plugin_error_from_error(staged.error()));
    // Second lock of the same request. Others may have changed the registry while the package was
    // staged, so the commit works on the registry as it is now.
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    auto result = install::commit_package((*guard)->plugins, *staged, options);
    if (!result) return std::unexpected(plugin_error_from_error(result.error()));
    return Json{{"result", records::encode(*result)}};
  }

  // Every method from here on names a plug-in. The id is checked before the lock, so a request
  // without one never waits for it.
  auto id = require_id_param(p);
  if (!id) return std::unexpected(id.error());
  if (m == "plugins.setScope") {
    auto scope = parse_activation_scope_param(p);
    if (!scope) return std::unexpected(scope.error());
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return changed(install::set_plugin_scope((*guard)->plugins, *id, *scope));
  }
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& host = **guard;
  PluginRegistryState& registry = host.plugins;
  if (m == "plugins.getPermissions") {
    // An id that is not in the registry answers an empty list, the same as a plug-in without
    // permissions, and no error.
    for (const auto& e : registry.registry)
      if (e.id == *id) return Json{{"permissions", e.permissions}};
    return Json{{"permissions", Json::array()}};
  }
  if (m == "plugins.enable" || m == "plugins.disable") {
    const bool enable = m == "plugins.enable";
    auto result = install::set_plugin_enabled(registry, *id, enable);
    if (!result) return std::unexpected(registry_failure(result.error()));
    // Providers are touched only when the registry gave back a summary. With an empty result
    // nothing is synced or disabled and the answer is a null plugin.
    if (*result) {
      if (enable) {
        install::RegistryView view(registry);
        if (auto ok = plugins::providers::sync_plugin_providers(host.db, host.secrets, view, *id, true); !ok)
          warn_provider_failure("plugin provider sync failed", *id, ok.error());
      } else if (auto ok = plugins::providers::set_plugin_providers_enabled(host.db, *id, false); !ok) {
        warn_provider_failure("plugin provider disable failed", *id, ok.error());
      }
    }
    return plugin_or_null(*result);
  }
  if (m == "plugins.uninstall") {
    // The registry entry goes first; a registry failure returns before the providers are touched.
    // When nothing was removed, the answer is "ok": false and not an error.
    auto removed = install::uninstall_plugin(registry, *id);
    if (!removed) return std::unexpected(registry_failure(removed.error()));
    if (*removed)
      if (auto ok = plugins::providers::remove_plugin_providers(host.db, host.secrets, *id); !ok)
        warn_provider_failure("plugin provider removal failed", *id, ok.error());
    return Json{{"ok", *removed}};
  }
  if (m == "plugins.setAutoUpdate") return changed(install::set_auto_update(registry, *id, flag_only_true(p, "enabled")));
  // A list that is absent or holds a non-text counts as empty here, so the request goes on with no
  // permissions instead of being refused.
  const auto permissions = text_list_param(p, "permissions").value_or(std::vector<std::string>{});
  if (m == "plugins.grantPermissions") return changed(install::grant_permissions(registry, *id, permissions));
  // No test of the name: plugins.revokePermissions is the only registered one left.
  return changed(install::revoke_permissions(registry, *id, permissions));
}

}  // namespace

// Reads the text before the first colon as a code and looks it up. "PLUGIN_NETWORK: timed out"
// gives plugin_network, with the whole text kept as the message. No colon, a colon in first place,
// a character outside capitals, digits and underscore, or a word not in the table gives internal.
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

// The route must not take the lock, since handle does so itself. A name added here needs its own
// branch above the last return of handle, which treats whatever reaches it as a revocation.
void register_plugin_methods(MethodTable& table) {
  for (const char* name :
       {"plugins.list", "plugins.getPermissions", "plugins.setLocale", "plugins.enable", "plugins.disable",
        "plugins.setAutoUpdate", "plugins.grantPermissions", "plugins.revokePermissions", "plugins.setScope",
        "plugins.uninstall", "plugins.loadDev", "plugins.installFromPath", "plugins.installFromPackage",
        "plugins.resolveExecution"})
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::plugins_rpc
