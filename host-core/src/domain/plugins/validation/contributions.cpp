/*
 * Checks the contributes object and the renderer fields of a plugin manifest, stopping at the
 * first broken rule. validate_contributions walks a table that pairs section names with check
 * functions. It skips sections that are absent, so a check can read its own key with at(), which
 * would throw on a missing key. The checks receive the same Package, which bundles the root, the
 * manifest and the filesystem. validate_renderer stands apart from the table because it reads
 * typed manifest fields instead of the contributes JSON.
 */
#include <set>

#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

std::unexpected<Error> refuse(std::string text) { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + text); }

bool exists(fs::Filesystem& fs, const std::string& path) { return fs.stat(path).exists; }

// An entry may be a bare path string or an object with a string path, and both forms end in the
// same path check. No permission or file extension is required, and only existence is tested.
Status check_skills(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("skills"), "contributes.skills");
  if (!list) return std::unexpected(list.error());
  for (const auto& entry : **list) {
    std::string path;
    if (entry.is_string()) {
      path = entry.get<std::string>();
    } else if (entry.is_object()) {
      const Json* p = member(entry, "path");
      if (!p || !p->is_string()) return refuse("contributes.skills entry needs path");
      path = p->get<std::string>();
    } else {
      return refuse("contributes.skills entry must be a string or object");
    }
    // Only the resolved result of check_package_path reaches the filesystem; the raw path from the
    // manifest is used just for the message.
    auto resolved = package::check_package_path(pkg.root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (!exists(pkg.fs, *resolved)) return refuse("skill file missing: " + path);
  }
  return {};
}

Status check_agent_extensions(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("agentExtensions"), "contributes.agentExtensions");
  if (!list) return std::unexpected(list.error());
  // The count is tested before the permission, so nine entries are refused for their number even
  // when the permission is missing too.
  if ((*list)->size() > 8) return refuse("contributes.agentExtensions allows at most 8 entries");
  // An empty array asks for nothing and so needs no permission.
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "agent.extension", "agent extensions"); !ok) return ok;
  for (const auto& entry : **list) {
    if (!entry.is_string()) return refuse("contributes.agentExtensions entries must be paths");
    const auto& path = entry.get_ref<const std::string&>();
    // The suffix test is case-sensitive: main.mts passes and main.TS is refused.
    if (!path.ends_with(".ts") && !path.ends_with(".mts") && !path.ends_with(".js") && !path.ends_with(".mjs"))
      return refuse("contributes.agentExtensions entries must be .ts or .js files");
    auto resolved = package::check_package_path(pkg.root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (!exists(pkg.fs, *resolved)) return refuse("agent extension file missing: " + path);
  }
  return {};
}

Status check_services(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("services"), "contributes.services");
  if (!list) return std::unexpected(list.error());
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "background.service", "background services"); !ok) return ok;
  // insert both records the id and reports whether it was new. The comparison is exact, so sync
  // and Sync may be declared side by side.
  std::set<std::string> seen;
  for (const auto& entry : **list) {
    if (!entry.is_object()) return refuse("contributes.services entry must be an object");
    const Json* id = member(entry, "id");
    if (!id || !id->is_string() || !is_valid_identifier(id->get_ref<const std::string&>()))
      return refuse("service id is missing or invalid");
    if (!seen.insert(id->get<std::string>()).second) return refuse("duplicate service id " + id->get<std::string>());
  }
  return {};
}

using Section = Status (*)(const Package&, const Json&);

}  // namespace

Status validate_contributions(const std::string& root, const records::PluginManifest& manifest, fs::Filesystem& fs) {
  // A missing contributes and an explicit JSON null both mean that the plugin contributes nothing,
  // which is valid.
  if (!manifest.contributes || manifest.contributes->is_null()) return {};
  const Json& contributes = *manifest.contributes;
  if (!contributes.is_object()) return refuse("contributes must be an object");
  // Table order decides which error is reported when several sections are wrong: a bad settings
  // section hides a bad bus section. A new check runs only once it has an entry here. Keys outside
  // the table are not reported; commands is one of them, and the settings and shortcut checks read
  // it themselves.
  static const std::pair<const char*, Section> kSections[] = {
      {"settings", check_settings},
      {"globalShortcuts", check_global_shortcuts},
      {"composerTransforms", check_composer_transforms},
      {"skills", check_skills},
      {"agentExtensions", check_agent_extensions},
      {"providers", check_providers},
      {"themes", check_themes},
      {"windowAppearance", check_window_appearance},
      {"views", check_views},
      {"mcpServers", check_mcp_servers},
      {"services", check_services},
      {"bus", check_bus},
  };
  Package pkg{root, manifest, fs};
  for (const auto& [name, check] : kSections) {
    // contains is also true for a key that holds null, so a null skills section reaches its check
    // and is refused as not being an array.
    if (!contributes.contains(name)) continue;
    if (auto ok = check(pkg, contributes); !ok) return ok;
  }
  return {};
}

namespace {

// Blank entries are looked for before the count, so a list with both faults is reported for the
// blank one. The limit is inclusive: with a max of 16, 16 entries pass and 17 do not. An empty
// list passes.
Status check_whitelist(const std::vector<std::string>& entries, std::string_view name, std::size_t max) {
  for (const auto& e : entries)
    if (base::trim(e).empty()) return refuse("manifest." + std::string(name) + " entries must be non-empty strings");
  if (entries.size() > max)
    return refuse("manifest." + std::string(name) + " allows at most " + std::to_string(max) + " entries");
  return {};
}

}  // namespace

Status validate_renderer(const std::string& root, const records::PluginManifest& manifest, fs::Filesystem& fs) {
  // A manifest with whitelists but no renderer does not leave here. It goes through the permission
  // and whitelist checks first and is then refused.
  if (!manifest.renderer && manifest.rendererActions.empty() && manifest.rendererCallMethods.empty()) return {};
  if (std::find(manifest.permissions.begin(), manifest.permissions.end(), "renderer.extension") ==
      manifest.permissions.end())
    return refuse("renderer modules require the renderer.extension permission");
  if (auto ok = check_whitelist(manifest.rendererActions, "rendererActions", 16); !ok) return ok;
  if (auto ok = check_whitelist(manifest.rendererCallMethods, "rendererCallMethods", 32); !ok) return ok;
  if (!manifest.renderer) return refuse("renderer whitelists require manifest.renderer");
  const std::string& renderer = *manifest.renderer;
  if (base::trim(renderer).empty()) return refuse("manifest.renderer must be a non-empty string");
  if (!renderer.ends_with(".js") && !renderer.ends_with(".mjs"))
    return refuse("manifest.renderer must be a .js or .mjs module");
  auto resolved = package::check_package_path(root, renderer);
  if (!resolved) return std::unexpected(resolved.error());
  // The root is made canonical as well as the entry, because the two are compared below. If only
  // the entry were, a package root reached through a symbolic link would not match its own files.
  auto canonical_root = fs.canonical(root);
  if (!canonical_root) return refuse("plugin package root cannot be resolved");
  auto canonical = fs.canonical(*resolved);
  if (!canonical) return refuse("renderer entry missing: " + renderer);
  // The path as written can lie in the package while the file it links to does not, so the
  // containment test uses the canonical path.
  if (!fs::is_under_root(*canonical, *canonical_root))
    return refuse("renderer entry " + renderer + " resolves outside the plugin package");
  // A directory named ui.js can pass the suffix and containment tests, so the entry must also be a
  // file.
  if (!fs.stat(*canonical).is_file) return refuse("renderer entry missing: " + renderer);
  return {};
}

}  // namespace host::plugins::validation
