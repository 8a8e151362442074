/*
 * Keeps the list of known plug-ins: shows it in the user's locale, encodes and decodes it, and
 * saves it beside the list of removed built-ins. Both saves go through replace_file, which keeps
 * the previous text as a backup. register_plugin changes the state in memory and then writes it
 * out. prune_stale_builtins drops or downgrades built-in entries that no longer ship, with
 * retain_builtin_entry deciding for one entry at a time.
 */
#include <algorithm>

#include "core/base/utf8.hpp"
#include "core/fs/temporary.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/validation/validation.hpp"
#include "core/records/pretty_text.hpp"

namespace host::plugins::install {
namespace {

// The replace protocol: the text to a fresh temporary, the old file copied to "<file>.bak",
// then the temporary renamed over the file (or removed when a step fails).
Status replace_file(fs::Filesystem& fs, const std::string& target, std::string_view text) {
  if (auto ok = fs::create_dirs(fs, fs::parent_of(target)); !ok) return ok;
  // Cutting four characters turns registry.json into "registry.", and adding json.bak gives
  // registry.json.bak. The target must therefore end in json, as it does for both callers.
  const std::string stem = target.substr(0, target.size() - 4);  // without "json"
  auto file = fs::create_temporary(fs, target);
  if (!file) return std::unexpected(file.error());
  // The steps sit in a lambda so that a failure at any of them reaches the one unlink below. The
  // backup is written before the rename, while the target still holds the old text.
  auto replaced = [&]() -> Status {
    if (auto ok = file->file->append(text); !ok) return ok;
    if (fs.stat(target, false).exists) {
      auto old = fs.read_file(target, false);
      if (!old) return std::unexpected(old.error());
      if (auto ok = fs::atomic_write(fs, stem + "json.bak", *old); !ok) return ok;
    }
    if (auto ok = fs::replace_with_temporary(fs, *file->file, file->path, target); !ok)
      return std::unexpected(std::move(ok.error()).context("replace " + target));
    return {};
  }();
  if (!replaced) (void)fs.unlink(file->path);
  return replaced;
}

}  // namespace

// Works on a copy, and a text with no translation keeps its original. The registry itself must
// keep the unlocalized texts, because save_registry writes it as it stands.
PluginSummary localize_summary(const PluginSummary& summary, std::string_view locale) {
  PluginSummary copy = summary;
  if (const auto* name = validation::pick_localized_text(summary.i18n, locale, validation::TextField::name))
    copy.name = *name;
  if (const auto* description =
          validation::pick_localized_text(summary.i18n, locale, validation::TextField::description))
    copy.description = *description;
  return copy;
}

std::vector<PluginSummary> list_plugins(const PluginRegistryState& state) {
  std::vector<PluginSummary> out;
  for (const auto& entry : state.registry) out.push_back(localize_summary(entry, state.locale));
  return out;
}

std::string write_registry_text(const std::vector<PluginSummary>& registry) { return records::pretty_text(registry); }

Result<std::vector<PluginSummary>> read_registry_json(std::string_view text) {
  auto list = records::decode_text<std::vector<PluginSummary>>(text);
  if (!list) return fail(list.error());
  return std::move(*list);
}

Status save_registry(const PluginRegistryState& state, fs::Filesystem& fs) {
  return replace_file(fs, state.data_dir + "/plugins/registry.json", write_registry_text(state.registry));
}

// The ids come out of an ordered set, so the same set gives the same list in the file.
Status save_builtin_removed(const PluginRegistryState& state, fs::Filesystem& fs) {
  std::vector<std::string> ids(state.removed_builtins.begin(), state.removed_builtins.end());
  return replace_file(fs, state.data_dir + "/plugins/builtin-removed.json", records::pretty_text(ids));
}

// Both checks run before the state is touched, so a refused id changes nothing. An existing entry
// with the same id is replaced, and the new one goes to the end of the list.
Result<PluginSummary> register_plugin(PluginRegistryState& state, PluginSummary summary, fs::Filesystem& fs) {
  if (auto ok = check_folder_id(summary.id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_folder_owner(state, summary.id); !ok) return std::unexpected(ok.error());
  std::erase_if(state.registry, [&](const PluginSummary& e) { return e.id == summary.id; });
  // Must be built before summary is moved into the registry below; the caller gets the localized
  // copy while the registry keeps the original.
  PluginSummary shown = localize_summary(summary, state.locale);
  if (state.removed_builtins.erase(summary.id) > 0)
    if (auto ok = save_builtin_removed(state, fs); !ok) return std::unexpected(ok.error());
  state.registry.push_back(std::move(summary));
  if (auto ok = save_registry(state, fs); !ok) return std::unexpected(ok.error());
  return shown;
}

// Returns whether the entry stays, and may rewrite it. A built-in that no longer ships and was not
// removed is kept as "missing" while its data folder exists, so the user's data still has an owner
// in the list.
bool retain_builtin_entry(PluginSummary& entry, const std::set<std::string>& builtin_ids,
                          const std::set<std::string>& removed, const std::string& data_folder, fs::Filesystem& fs) {
  if (entry.source != "builtin") return true;
  if (builtin_ids.contains(entry.id)) return true;
  if (removed.contains(entry.id)) return false;
  const std::string safe = safe_dir_name(entry.id);
  // An empty name, "." or ".." would point at the data folder itself or its parent, and the
  // existence test below would then succeed for the wrong folder.
  if (safe.find_first_not_of('.') == std::string::npos) return false;
  if (!fs.stat(data_folder + "/" + safe, false).exists) return false;
  entry.path.reset();
  entry.bundled = false;
  entry.status = "missing";
  entry.errorMessage.reset();
  return true;
}

void prune_stale_builtins(PluginRegistryState& state, const std::vector<PluginSummary>& builtins, fs::Filesystem& fs) {
  std::set<std::string> ids;
  for (const auto& b : builtins) ids.insert(b.id);
  const std::string data_folder = state.data_dir + "/plugins/data";
  std::erase_if(state.registry, [&](PluginSummary& e) {
    return !retain_builtin_entry(e, ids, state.removed_builtins, data_folder, fs);
  });
}

}  // namespace host::plugins::install
