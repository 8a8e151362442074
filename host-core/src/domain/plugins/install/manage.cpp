/*
 * Changes plug-ins that are already registered, and registers development folders. The setters
 * pass a small lambda to change_entry, which does the lookup, time stamp and save for them.
 * Uninstalling works on the registry first and on the disk afterwards, while a development load
 * builds a fresh summary and hands it to register_plugin. All of it works on the
 * PluginRegistryState passed in.
 */
#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::install {
namespace {

// The common shape: find the entry, change it, stamp it, save, answer the localized copy.
template <typename F>
Changed change_entry(PluginRegistryState& state, std::string_view id, F&& change) {
  auto it = std::find_if(state.registry.begin(), state.registry.end(), [&](const auto& e) { return e.id == id; });
  // An unknown id is not an error: the answer is an empty optional, and nothing is stamped or
  // saved.
  if (it == state.registry.end()) return std::optional<PluginSummary>{};
  change(*it);
  it->updatedAt = now_text();
  // Localizing works on a copy, so the registry, and the file saved from it, keep the entry's own
  // texts rather than those of the current locale.
  PluginSummary shown = localize_summary(*it, state.locale);
  if (auto ok = save_registry(state); !ok) return std::unexpected(ok.error());
  return std::optional<PluginSummary>(std::move(shown));
}

}  // namespace

// Blank text, "auto" in any case and the current locale leave the state alone; " de " is stored as
// "de". Only the in-memory locale changes here, nothing is saved.
void set_plugin_locale(PluginRegistryState& state, std::string_view locale) {
  std::string_view trimmed = base::trim(locale);
  if (trimmed.empty() || base::ascii_iequal(trimmed, "auto") || trimmed == state.locale) return;
  state.locale = std::string(trimmed);
}

Changed set_plugin_enabled(PluginRegistryState& state, std::string_view id, bool enabled) {
  return change_entry(state, id, [&](PluginSummary& e) {
    e.enabled = enabled;
    // status repeats the flag as text, so the two have to change together.
    e.status = enabled ? "ready" : "disabled";
  });
}

Changed set_auto_update(PluginRegistryState& state, std::string_view id, bool value) {
  return change_entry(state, id, [&](PluginSummary& e) { e.autoUpdate = value; });
}

Changed grant_permissions(PluginRegistryState& state, std::string_view id, const std::vector<std::string>& permissions) {
  return change_entry(state, id, [&](PluginSummary& e) {
    // Each name is looked up in the growing list, so one that is already granted, or given twice
    // in the request, is added once.
    for (const auto& p : permissions)
      if (std::find(e.permissions.begin(), e.permissions.end(), p) == e.permissions.end()) e.permissions.push_back(p);
  });
}

Changed revoke_permissions(PluginRegistryState& state, std::string_view id, const std::vector<std::string>& permissions) {
  return change_entry(state, id, [&](PluginSummary& e) {
    // Names that were not granted are simply ignored; the entry is stamped and saved even when
    // nothing was removed.
    std::erase_if(e.permissions, [&](const std::string& p) {
      return std::find(permissions.begin(), permissions.end(), p) != permissions.end();
    });
  });
}

Changed set_plugin_scope(PluginRegistryState& state, std::string_view id, const records::ActivationScope& scope) {
  return change_entry(state, id, [&](PluginSummary& e) { e.scope = scope; });
}

Result<bool> uninstall_plugin(PluginRegistryState& state, std::string_view id, fs::Filesystem& fs) {
  const std::string key(id);
  // Taken before the entry is erased below. It stays empty for an unregistered id, and then no
  // folder is deleted.
  std::optional<std::string> source;
  for (const auto& e : state.registry)
    if (e.id == id) {
      source = e.source;
      break;
    }
  // insert() reports whether the id is new to the set, so removing the same built-in again does
  // not rewrite the file.
  if (state.builtin_ids.contains(key) && state.removed_builtins.insert(key).second)
    if (auto ok = save_builtin_removed(state, fs); !ok) return std::unexpected(ok.error());
  const std::size_t before = state.registry.size();
  std::erase_if(state.registry, [&](const PluginSummary& e) { return e.id == id; });
  // The registry is saved before any folder goes, so a failed save returns with the plug-in's
  // files still on disk.
  if (auto ok = save_registry(state, fs); !ok) return std::unexpected(ok.error());
  // Only the three fixed places of the id are deleted: never a folder a path names, never
  // anything when the id would name a parent folder, and nothing while another registered id
  // (from before such ids were refused) still shares them.
  if (source && check_folder_id(id) && check_folder_owner(state, id)) {
    // The owner check above ran after the entry was erased, so it looks only at the entries that
    // remain.
    const std::string safe = safe_dir_name(id);
    // A development plug-in runs from the folder it was loaded from, so there is no installed copy
    // of it to delete; its data and log still go.
    if (*source != "dev") (void)fs.remove_tree(state.data_dir + "/plugins/installed/" + safe);
    (void)fs.remove_tree(state.data_dir + "/plugins/data/" + safe);
    (void)fs.unlink(state.data_dir + "/plugins/logs/" + safe + ".log");
  }
  // True only if an entry was really erased; an unknown id gives false, not an error.
  return state.registry.size() < before;
}

// Registers a folder in place: nothing is staged or copied, and the summary's path is the folder
// itself. All the manifest's permissions are granted at once, and both time stamps start anew on
// every load.
Result<PluginSummary> load_dev_plugin(PluginRegistryState& state, const std::string& folder, fs::Filesystem& fs) {
  auto manifest = load_manifest(folder, fs);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string now = now_text();
  PluginSummary s;
  s.id = manifest->id;
  s.name = manifest->name;
  s.version = manifest->version;
  s.description = manifest->description;
  s.author = manifest->author;
  s.ui = manifest->ui;
  s.fs = manifest->fs;
  s.i18n = manifest->i18n;
  s.enabled = true;
  s.bundled = false;
  s.autoUpdate = false;
  s.source = "dev";
  s.status = "ready";
  s.permissions = manifest->permissions;
  s.path = folder;
  s.capabilities = validation::summarize_contributions(*manifest);
  s.settings = manifest_setting_definitions(manifest->contributes);
  s.installedAt = now;
  s.updatedAt = now;
  return register_plugin(state, std::move(s), fs);
}

}  // namespace host::plugins::install
