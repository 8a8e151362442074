/*
 * Compares installed plug-ins with the catalog and turns the differences into installs. A check
 * records its findings on the registry entries, in updateAvailable and yanked, and saves the
 * registry; update_requests later reads those stored findings and does not consult the catalog. A
 * check therefore has to come first, which apply_updates sees to by running one with a forced
 * download.
 */
#include <algorithm>

#include "core/base/utf8.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::marketplace {
namespace {

namespace validation = plugins::validation;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

Result<records::MarketCatalogFile> updates_catalog(const std::string& data_dir, bool refresh) {
  auto catalog = refresh ? fetch_catalog(data_dir, true) : load_catalog(data_dir);
  // When the forced download fails, its error is dropped and the cached or fallback catalog serves
  // instead, so a refresh also works offline.
  if (refresh && !catalog) catalog = load_catalog(data_dir);
  return catalog;
}

Result<std::vector<records::PluginUpdateInfo>> check_updates_against(PluginRegistryState& state,
                                                                     const records::MarketCatalogFile& catalog) {
  std::vector<records::PluginUpdateInfo> updates;
  for (auto& plugin : state.registry) {
    const auto* entry = find_entry(catalog, plugin.id);
    if (!entry) {
      // A plug-in the catalog no longer lists must not keep findings from an earlier check.
      plugin.updateAvailable.reset();
      plugin.yanked.reset();
      continue;
    }
    // Cleared first, so a notice goes away once the installed version is no longer marked as
    // yanked.
    plugin.yanked.reset();
    for (const auto& v : entry->versions)
      if (v.version == plugin.version && v.yanked) {
        plugin.yanked = records::PluginYankNotice{v.version, v.yankedReason};
        break;
      }
    // Only the newest usable version is offered, even when it needs a newer host.
    const auto* newest = newest_usable_version(*entry);
    // Older versions are not tried: with 1.0 installed, 1.5 fitting this host and 2.0 needing a
    // newer one, nothing is offered. An equal version compares as 0 and clears the offer too.
    if (!newest || validation::compare_versions(newest->version, plugin.version) <= 0 ||
        !validation::meets_min_host_version(*newest)) {
      plugin.updateAvailable.reset();
      continue;
    }
    records::PluginUpdateInfo info{newest->version, newest->changelog, newest->shasum, newest->url, {}};
    // Holds what the new version asks for beyond the present permissions: {a, b} installed and {b,
    // c} wanted gives {c}.
    for (const auto& p : newest->permissions)
      if (!contains(plugin.permissions, p)) info.permissionDiff.push_back(p);
    // Copied here because the next line moves `info` away.
    plugin.updateAvailable = info;
    updates.push_back(std::move(info));
  }
  // Saved even when no update was found, since cleared findings must be stored too. If saving
  // fails, the state in memory has already changed.
  if (auto ok = install::save_registry(state); !ok) return std::unexpected(ok.error());
  return updates;
}

Result<std::vector<records::PluginUpdateInfo>> check_updates(PluginRegistryState& state, bool refresh) {
  auto catalog = updates_catalog(state.data_dir, refresh);
  if (!catalog) return std::unexpected(catalog.error());
  return check_updates_against(state, *catalog);
}

std::vector<MarketInstallRequest> update_requests(const PluginRegistryState& state, bool only_auto) {
  std::vector<MarketInstallRequest> candidates;
  for (const auto& plugin : state.registry) {
    const auto& update = plugin.updateAvailable;
    // Without a checksum or a URL the offer stays visible in the registry but yields no request.
    if (!update || base::trim(update->shasum).empty() || base::trim(update->url).empty()) continue;
    const bool automatic = plugin.autoUpdate.value_or(false);
    // An automatic run never widens permissions: a plug-in whose update asks for more is left for
    // a run with only_auto false. An unset autoUpdate counts as off.
    if (only_auto && (!automatic || !update->permissionDiff.empty())) continue;
    MarketInstallRequest request{plugin.id, update->version, true, automatic, plugin.permissions};
    // The check also keeps a permission that the catalog lists twice from being granted twice.
    for (const auto& p : update->permissionDiff)
      if (!contains(*request.grantedPermissions, p)) request.grantedPermissions->push_back(p);
    candidates.push_back(std::move(request));
  }
  return candidates;
}

Result<std::vector<records::PluginInstallResult>> apply_updates(PluginRegistryState& state, bool only_auto) {
  if (auto checked = check_updates(state, true); !checked) return std::unexpected(checked.error());
  std::vector<records::PluginInstallResult> results;
  SilentInstallObserver silent;
  // The requests are built in full before the first install, so the loop does not walk the
  // registry while installs work on the state. The first failure returns only the error; installs
  // finished before it are not undone here.
  for (const auto& request : update_requests(state, only_auto)) {
    auto result = install_from_marketplace(state, request, silent);
    if (!result) return std::unexpected(result.error());
    results.push_back(std::move(*result));
  }
  return results;
}

}  // namespace host::plugins::marketplace
