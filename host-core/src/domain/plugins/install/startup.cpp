/*
 * Builds the plug-in registry state at start-up from what is on disk. init_plugins creates the
 * folders, clears unfinished downloads, loads the registry, repairs interrupted installs and then
 * merges in the built-in plug-ins. The order matters: the recovery needs the loaded registry, and
 * the merge needs repaired paths and the set of removed built-ins. Most failures are tolerated, so
 * a damaged file or folder leaves a smaller registry instead of stopping the start.
 */
#include <cstdlib>

#include "core/base/utf8.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::install {
namespace {

constexpr const char* kFolders[] = {"installed", "disabled", "data", "logs", "cache/download", "cache/backup", "market"};

// A missing file leaves read as the caller set it. Once the file exists, read turns false and
// becomes true again only when a list was decoded, from the file or from its backup. The backup is
// tried only when the main file could be read but not decoded.
std::vector<PluginSummary> load_registry(const std::string& plugins, bool& read, fs::Filesystem& fs) {
  const std::string path = plugins + "/registry.json";
  if (!fs.stat(path).exists) return {};
  read = false;
  auto text = fs.read_file(path);
  if (!text) return {};
  if (auto list = read_registry_json(*text)) {
    read = true;
    return std::move(*list);
  }
  auto backup = fs.read_file(plugins + "/registry.json.bak");
  if (!backup) return {};
  if (auto list = read_registry_json(*backup)) {
    read = true;
    return std::move(*list);
  }
  return {};
}

// A file that is missing, unreadable or malformed counts as no removals.
std::set<std::string> load_removed(const std::string& plugins, fs::Filesystem& fs) {
  auto text = fs.read_file(plugins + "/builtin-removed.json");
  if (!text) return {};
  auto ids = records::decode_text<std::vector<std::string>>(*text);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

// The version a plug-in folder's manifest names, or nothing.
std::optional<std::string> folder_version(const std::string& folder, fs::Filesystem& fs) {
  auto text = package::read_regular_file(fs, folder + "/manifest.json");
  if (!text) return std::nullopt;
  auto manifest = read_manifest_json(*text);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

// Leftovers of an install that a kill stopped half-way; only names of the exact temporary
// shape that no registry entry uses are touched. An incoming copy never counted: it goes.
// A folder set aside holds the version from before the swap: it comes back when the install
// folder is missing, or when the registry (saved only after the swap) still names the old
// version and the install folder holds another; otherwise the swapped-in folder stands.
void recover_install_leftovers(const PluginRegistryState& state, fs::Filesystem& fs) {
  const std::string installed = state.data_dir + "/plugins/installed";
  auto entries = fs.list_dir(installed);
  if (!entries) return;
  // Compared as plain text with the path built in the loop, so a folder that an entry names in
  // exactly this form is never treated as a leftover.
  std::set<std::string> used;
  for (const auto& e : state.registry)
    if (e.path) used.insert(*e.path);
  for (const auto& entry : *entries) {
    const std::string path = installed + "/" + entry.name;
    if (!entry.is_dir || entry.is_symlink || used.contains(path)) continue;
    if (is_temporary_shape(entry.name, kIncomingMarker)) {
      (void)fs.remove_tree(path);
      continue;
    }
    if (!is_temporary_shape(entry.name, kOldMarker)) continue;
    // The name is one leading character, the safe id, the marker and a 36-character id. For
    // demo.hello the total is 1 + 10 + marker + 36, and taking the other parts away leaves the 10
    // characters of the id.
    const std::string safe = entry.name.substr(1, entry.name.size() - 1 - kOldMarker.size() - 36);
    const std::string target = installed + "/" + safe;
    const PluginSummary* owner = nullptr;
    for (const auto& e : state.registry)
      if (safe_dir_name(e.id) == safe && (e.path == target || !e.path)) {
        owner = &e;
        break;
      }
    bool restore = !fs.stat(target, false).exists;
    // With 1.0.0 in the registry, 1.1.0 in the install folder and 1.0.0 set aside, the old folder
    // comes back. With 1.1.0 in the registry it does not. An install folder whose manifest cannot
    // be read counts as a different version.
    if (!restore && owner)
      restore = folder_version(target, fs) != owner->version && folder_version(path, fs) == owner->version;
    if (!restore) {
      // Unsure which side the registry means when it could not be read: keep both.
      if (state.registry_read) (void)fs.remove_tree(path);
      continue;
    }
    // The target has to be gone before the rename. If it cannot be removed, the folder set aside
    // keeps its name and the next start can try again.
    if (fs.stat(target, false).exists && !fs.remove_tree(target)) continue;
    (void)fs.rename(path, target);
  }
}

// Staging folders of installs that never finished.
void sweep_stage_folders(const std::string& download, fs::Filesystem& fs) {
  auto entries = fs.list_dir(download);
  if (!entries) return;
  for (const auto& entry : *entries)
    if (entry.name.starts_with("stage-") && is_uuid_text(std::string_view(entry.name).substr(6)))
      (void)fs.remove_tree(download + "/" + entry.name);
}

// The entry must have a path, since it is dereferenced unchecked. Only settings and translations
// are taken over; if the manifest cannot be read, the stored values stay.
void refresh_from_manifest(PluginSummary& entry, fs::Filesystem& fs) {
  auto text = package::read_regular_file(fs, *entry.path + "/manifest.json");
  if (!text) return;
  auto manifest = read_manifest_json(*text);
  if (!manifest) return;
  entry.settings = manifest_setting_definitions(manifest->contributes);
  entry.i18n = manifest->i18n;
}

const PluginSummary* first_with(const std::vector<PluginSummary>& list, std::string_view id) {
  for (const auto& e : list)
    if (e.id == id) return &e;
  return nullptr;
}

// The manifest describes the plug-in, while the previous entry carries the user's side: enabled
// flag, scope and first install time. Without a previous entry the plug-in follows
// enabledByDefault, and is enabled when the manifest does not say.
PluginSummary builtin_summary(const PluginManifest& m, const std::string& folder, const PluginSummary* previous) {
  PluginSummary s;
  s.id = m.id;
  s.name = m.name;
  s.version = m.version;
  s.description = m.description;
  s.author = m.author;
  s.ui = m.ui;
  s.fs = m.fs;
  s.i18n = m.i18n;
  s.enabled = previous ? previous->enabled : m.enabledByDefault.value_or(true);
  if (previous) s.scope = previous->scope;
  s.source = "builtin";
  s.bundled = true;
  s.status = s.enabled ? "ready" : "disabled";
  s.permissions = m.permissions;
  s.path = folder;
  s.capabilities = validation::summarize_contributions(m);
  s.settings = manifest_setting_definitions(m.contributes);
  s.installedAt = previous && previous->installedAt ? previous->installedAt : std::optional(now_text());
  s.updatedAt = now_text();
  return s;
}

}  // namespace

PluginRegistryState init_plugins(const std::string& data_dir, const MarketSeeder& seed_market, fs::Filesystem& fs) {
  PluginRegistryState state;
  state.data_dir = data_dir;
  const std::string plugins = data_dir + "/plugins";
  for (const char* folder : kFolders)
    if (!fs::create_dirs(fs, plugins + "/" + folder)) break;
  sweep_stage_folders(plugins + "/cache/download", fs);
  if (seed_market && !fs.stat(plugins + "/market/catalog.json").exists) seed_market(data_dir);

  state.registry = load_registry(plugins, state.registry_read, fs);
  recover_install_leftovers(state, fs);
  for (auto& entry : state.registry) {
    // Dev and built-in entries are left out because their folders are not under the install
    // directory. For the others, a path that is unset or no longer exists is replaced by the
    // standard folder if that one exists.
    if (entry.source != "dev" && entry.source != "builtin" && (!entry.path || !fs.stat(*entry.path).exists)) {
      auto dir = plugin_install_dir(data_dir, entry.id);
      if (dir && fs.stat(*dir).exists) entry.path = *dir;
    }
    if (entry.path) refresh_from_manifest(entry, fs);
  }
  state.removed_builtins = load_removed(plugins, fs);

  std::vector<PluginSummary> builtins;
  std::vector<std::pair<std::string, std::string>> supersedes;  // (superseded, built-in)
  const char* env = std::getenv("YORL_VODE_BUILTIN_PLUGINS_DIR");
  // A variable that is unset, blank or not valid UTF-8 gives an empty folder, and the start goes
  // on with no built-ins found.
  std::string folder = env && base::is_valid_utf8(env) ? std::string(base::trim(env)) : std::string();
  if (!folder.empty() && fs.stat(folder).is_dir) {
    auto entries = fs.list_dir(folder);
    if (!entries) {
      // Not listable: nothing counts as shipped, and the file stays as it was.
      for (auto& e : state.registry) e.bundled = false;
      prune_stale_builtins(state, {}, fs);
      return state;
    }
    for (const auto& entry : *entries) {
      const std::string dir = folder + "/" + entry.name;
      if (!fs.stat(dir + "/manifest.json").exists) continue;
      auto manifest = load_manifest(dir, fs);
      // A broken manifest costs only its own plug-in. Removed built-ins are skipped before their
      // supersedes list is read, so they cannot disable anything.
      if (!manifest || state.removed_builtins.contains(manifest->id)) continue;
      for (const auto& other : manifest->supersedes)
        if (!base::trim(other).empty() && other != manifest->id) supersedes.emplace_back(other, manifest->id);
      builtins.push_back(builtin_summary(*manifest, dir, first_with(state.registry, manifest->id)));
    }
  }

  for (const auto& b : builtins) state.builtin_ids.insert(b.id);
  // Runs before the merge, so entries left from built-ins that no longer ship are judged by the
  // new list of ids.
  prune_stale_builtins(state, builtins, fs);
  for (auto& b : builtins) {
    PluginSummary chosen = b;
    for (const auto& e : state.registry)
      if (e.id == b.id && e.source != "builtin") {
        // The user's own copy wins when it is at least as new and still on disk. Against a shipped
        // 1.1.0, an installed 1.1.0 or 1.2.0 stays, while 1.0.0 gives way to the built-in.
        if (validation::compare_versions(e.version, b.version) != std::strong_ordering::less && e.path &&
            fs.stat(*e.path).exists) {
          chosen = e;
          chosen.bundled = true;
        }
        break;
      }
    // chosen is already a copy, so erasing the entry it came from does no harm. Every entry with
    // the id goes, which leaves exactly one after the push.
    std::erase_if(state.registry, [&](const PluginSummary& e) { return e.id == b.id; });
    state.registry.push_back(std::move(chosen));
  }
  for (auto& e : state.registry) e.bundled = state.builtin_ids.contains(e.id);
  // Comes last because it needs the merged entries: a built-in that the user has disabled
  // supersedes nothing. The loop edits entries in place, so winner stays valid.
  for (const auto& [superseded, builtin] : supersedes) {
    const PluginSummary* winner = first_with(state.registry, builtin);
    if (!winner || !winner->enabled) continue;
    for (auto& e : state.registry)
      if (e.id == superseded) {
        e.enabled = false;
        e.status = "disabled";
        e.errorMessage = "superseded by " + builtin;
        break;
      }
  }
  (void)save_registry(state, fs);
  return state;
}

}  // namespace host::plugins::install
