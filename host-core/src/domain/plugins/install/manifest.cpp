/*
 * Reads a plug-in's manifest.json from its folder, checks it, and turns the settings it
 * contributes into typed records. load_manifest is the strict path: file, UTF-8, decoding,
 * required fields, entry files, then the validation calls, and the first failure is returned.
 * read_manifest_json does the decoding alone, for callers that already hold the text.
 * find_plugin_manifest goes from a registry id to a folder and then through load_manifest. The
 * settings functions work on loose JSON and drop what does not fit instead of failing.
 */
#include "core/base/utf8.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::install {
namespace {

std::unexpected<Error> invalid(std::string text) { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + text); }

bool blank(std::string_view text) { return base::trim(text).empty(); }

// A file the manifest names, inside the folder: a path that is absolute or climbs out is
// refused before anything is looked up, so a manifest cannot probe the machine.
Result<std::string> entry_path(const std::string& folder, std::string_view field, std::string_view path) {
  auto resolved = package::check_package_path(folder, path);
  if (resolved) return resolved;
  std::string_view why = resolved.error().message;
  // The prefix is 16 characters long and invalid() adds it again, so without this cut the message
  // would carry it twice, once on each side of the field name.
  if (why.starts_with("PLUGIN_INVALID: ")) why.remove_prefix(16);
  return invalid(std::string(field) + ": " + std::string(why));
}

}  // namespace

// Decoding only: a blank id or a main entry that does not exist passes here and is caught in
// load_manifest.
Result<PluginManifest> read_manifest_json(std::string_view text) {
  auto manifest = records::decode_text<PluginManifest>(text);
  if (!manifest) return invalid(manifest.error());
  return std::move(*manifest);
}

Result<PluginManifest> load_manifest(const std::string& folder, fs::Filesystem& fs) {
  const std::string path = folder + "/manifest.json";
  if (!fs.stat(path, false).exists) return invalid("manifest.json missing");
  auto text = package::read_regular_file(fs, path);
  // A plugin_invalid error goes out as it is; other read errors, and the UTF-8 failure set on the
  // next line, get the path added as context.
  if (!text && text.error().code == ErrorCode::plugin_invalid) return std::unexpected(text.error());
  if (text && !base::is_valid_utf8(*text)) text = std::unexpected(Error("stream did not contain valid UTF-8"));
  if (!text) return std::unexpected(std::move(text.error()).context("read manifest " + path));
  auto manifest = read_manifest_json(*text);
  if (!manifest) return manifest;
  if (blank(manifest->id) || blank(manifest->main)) return invalid("id/main required");
  if (blank(manifest->name) || blank(manifest->version)) return invalid("name/version required");
  auto main = entry_path(folder, "main", manifest->main);
  if (!main) return std::unexpected(main.error());
  // A path that passed the check but has nothing behind it gets its own code, plugin_load_failed;
  // the panel below reports plugin_invalid for the same case.
  if (!fs.stat(*main).exists) return fail(ErrorCode::plugin_load_failed, "PLUGIN_LOAD_FAILED: main entry missing");
  if (manifest->ui && manifest->ui->panel) {
    auto panel = entry_path(folder, "ui.panel", *manifest->ui->panel);
    if (!panel) return std::unexpected(panel.error());
    if (!fs.stat(*panel).exists) return invalid("ui.panel missing");
  }
  if (auto ok = validation::validate_contributions(folder, *manifest, fs); !ok) return std::unexpected(ok.error());
  if (auto ok = validation::validate_renderer(folder, *manifest, fs); !ok) return std::unexpected(ok.error());
  return manifest;
}

// Has three outcomes: the manifest, an empty optional, or an error. Empty means an unknown id, no
// folder, or a folder whose manifest carries another id. An error means the folder is there but
// load_manifest refused it.
Result<std::optional<PluginManifest>> find_plugin_manifest(const PluginRegistryState& state, std::string_view id,
                                                           fs::Filesystem& fs) {
  const PluginSummary* entry = nullptr;
  for (const auto& e : state.registry)
    if (e.id == id) {
      entry = &e;
      break;
    }
  if (!entry) return std::optional<PluginManifest>{};
  std::string folder;
  if (entry->path) {
    folder = *entry->path;
  } else {
    auto dir = plugin_install_dir(state.data_dir, id);
    if (!dir) return std::optional<PluginManifest>{};
    folder = *dir;
  }
  if (!fs.stat(folder).is_dir) return std::optional<PluginManifest>{};
  auto manifest = load_manifest(folder, fs);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->id != id) return std::optional<PluginManifest>{};
  return std::optional<PluginManifest>(std::move(*manifest));
}

std::optional<records::PluginSettingDefinition> setting_definition_from_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // The returned pointer aims into value and must not outlive it. A field of another type counts
  // as absent, so a title of 5 gives null and the whole setting is dropped.
  auto text = [&](const char* name) -> const nlohmann::json* {
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? &*it : nullptr;
  };
  const auto *key = text("key"), *title = text("title"), *type = text("type");
  if (!key || !title || !type) return std::nullopt;
  records::PluginSettingDefinition def;
  def.key = key->get<std::string>();
  def.title = title->get<std::string>();
  def.type = type->get<std::string>();
  if (const auto* d = text("description")) def.description = d->get<std::string>();
  // Three cases stay apart: no default leaves the field untouched, an explicit null is stored as
  // null, and anything else is stored as the value.
  if (auto it = value.find("default"); it != value.end())
    def.default_value = it->is_null() ? records::Tristate<nlohmann::json>::null()
                                      : records::Tristate<nlohmann::json>::of(*it);
  if (auto it = value.find("enum"); it != value.end() && it->is_array())
    for (const auto& option : *it) {
      if (!option.is_object()) continue;
      auto label = option.find("label");
      auto v = option.find("value");
      // The value may be any JSON, null included, since only its presence is tested. A bad option
      // is skipped and the others stay.
      if (label == option.end() || !label->is_string() || v == option.end()) continue;
      def.options.push_back({label->get<std::string>(), *v});
    }
  if (const auto* c = text("command")) def.command = c->get<std::string>();
  def.scope = "plugin";
  return def;
}

// Contributions that are missing or of the wrong type give an empty list. Unreadable entries are
// left out and the rest keep the manifest's order.
std::vector<records::PluginSettingDefinition> manifest_setting_definitions(
    const std::optional<nlohmann::json>& contributes) {
  std::vector<records::PluginSettingDefinition> out;
  if (!contributes || !contributes->is_object()) return out;
  auto settings = contributes->find("settings");
  if (settings == contributes->end() || !settings->is_array()) return out;
  for (const auto& entry : *settings)
    if (auto def = setting_definition_from_manifest(entry)) out.push_back(std::move(*def));
  return out;
}

}  // namespace host::plugins::install
