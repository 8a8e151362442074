/*
 * Validates the themes, window appearance and views that a manifest contributes, stopping at the
 * first broken rule. Each section check reads its key with `at()`, which throws when the key is
 * missing, so callers must test for the key first. Theme assets take the longest path:
 * check_themes passes each one to check_asset, which normalizes the text, resolves relative paths
 * inside the package and adds the file size to a running total for that theme.
 */
#include <set>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

std::unexpected<Error> refuse(std::string text) { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + text); }

constexpr std::uint64_t kMaxThemeAssetBytes = 4194304;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool drive_absolute(std::string_view p) { return p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && p[2] == '/'; }

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must lie inside the text: "%4" at the end is refused, while "%41" at the end
    // has its last digit at i + 2 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Escapes can spell arbitrary bytes, so the result is tested after decoding: "%C3%A9" is valid
  // UTF-8, a lone "%FF" is not.
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// `seen` and `total` are owned by the caller and carry over from one asset to the next, which is
// how duplicates and the size limit are judged across the whole list.
Status check_asset(const Package& pkg, const std::string& theme, const Json& asset, std::set<std::string>& seen,
                   std::uint64_t& total) {
  if (!asset.is_string()) return refuse("theme " + theme + " assets entries must be paths");
  const std::string text = asset.get<std::string>();
  auto normalized = normalize_theme_asset(text);
  if (!normalized)
    return refuse("theme " + theme + " asset " + text +
                  " must be a package-relative or absolute image or font path on the whitelist");
  // Duplicates are found on the normalized path, so "./a.png" and "a.png" count as the same asset.
  // The message quotes the text as the manifest wrote it.
  if (!seen.insert(*normalized).second) return refuse("theme " + theme + " declares asset " + text + " twice");
  std::string path = *normalized;
  // Only relative paths are tied to the package root. An absolute path skips this block and goes
  // to the file check as normalized.
  if (!(normalized->starts_with("/") || drive_absolute(*normalized))) {
    auto resolved = package::check_package_path(pkg.root, *normalized);
    if (!resolved) return std::unexpected(resolved.error());
    // Root and asset are both made canonical before they are compared. If only one were, a link in
    // the root's own path would make files inside the package look as if they were outside, and a
    // link within the package could hide a target elsewhere.
    auto root = pkg.fs.canonical(pkg.root);
    if (!root) return refuse("plugin package root cannot be resolved");
    auto canonical = pkg.fs.canonical(*resolved);
    if (!canonical) return refuse("theme " + theme + " asset missing: " + text);
    if (!fs::is_under_root(*canonical, *root))
      return refuse("theme " + theme + " asset " + text + " resolves outside the plugin package");
    path = *canonical;
  }
  auto info = pkg.fs.stat(path, false);
  if (!info.is_file) return refuse("theme " + theme + " asset missing: " + text);
  total += info.size;
  // The limit applies to the sum of the assets, not to each file; a total of exactly 4194304 bytes
  // still passes.
  if (total > kMaxThemeAssetBytes) return refuse("theme " + theme + " assets exceed 4194304 bytes");
  return {};
}

}  // namespace

// Returns the path with forward slashes and its case unchanged, or nothing when a rule fails. The
// steps depend on their order: decoding comes first, then slash conversion, then the absolute
// test, so that the segment checks see the final form.
std::optional<std::string> normalize_theme_asset(std::string_view text) {
  std::string path(base::trim(text));
  std::string lower = base::ascii_lower(path.substr(0, 7));
  if (lower.starts_with("file:")) {
    auto decoded = percent_decode(std::string_view(path).substr(lower == "file://" ? 7 : 5));
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  }
  // Runs after decoding, so a "%5C" in a file URL also becomes a separator and cannot hide a ".."
  // segment from the loop below.
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.size() >= 4 && path[0] == '/' && drive_absolute(std::string_view(path).substr(1))) path.erase(0, 1);
  // Fixed before "./" is stripped. ".//a.png" turns into "/a.png" but is still judged as relative,
  // and its empty first segment gets it refused.
  const bool absolute = path.starts_with("/") || drive_absolute(path);
  if (!absolute) {
    if (path.starts_with("./")) {
      path.erase(0, 2);
      if (path.empty()) return std::nullopt;
    }
    // A colon in a relative path would mean a drive-relative form such as "C:a.png" or another URL
    // scheme such as "https:", so both end here.
    if (path.empty() || path.find(':') != std::string::npos) return std::nullopt;
  }
  // Every segment: no "." or ".."; relative paths also no empty segment and no node_modules.
  std::size_t start = absolute && path.starts_with("/") ? 1 : 0;
  for (;;) {
    std::size_t at = path.find('/', start);
    std::string_view seg = std::string_view(path).substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (seg == "." || seg == "..") return std::nullopt;
    if (!absolute && (seg.empty() || base::ascii_iequal(seg, "node_modules"))) return std::nullopt;
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // Only the text after the last dot counts: "a.PNG" passes and "a.png.txt" does not. If the last
  // dot is in a folder name, as in "v1.2/logo", the result is "2/logo", which is not in the set.
  auto dot = path.rfind('.');
  std::string ext = base::ascii_lower(dot == std::string::npos ? path : path.substr(dot + 1));
  static const std::set<std::string> kTypes = {"png", "jpg", "jpeg", "webp", "avif", "svg", "woff2"};
  if (!kTypes.contains(ext)) return std::nullopt;
  return path;
}

// Seven characters are "#" plus six digits, nine add two more for alpha. Short forms such as
// "#fff" are refused.
bool is_hex_color(std::string_view text) {
  if ((text.size() != 7 && text.size() != 9) || text.front() != '#') return false;
  for (char c : text.substr(1))
    if (hex_value(c) < 0) return false;
  return true;
}

bool has_non_blank_string(const Json& object) {
  for (const auto& [name, value] : object.items())
    if (is_non_blank_string(&value)) return true;
  return false;
}

Status check_themes(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("themes"), "contributes.themes");
  if (!list) return std::unexpected(list.error());
  // An empty list is accepted before the permission is looked at, so `"themes": []` needs no
  // "ui.theme".
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "ui.theme", "themes"); !ok) return ok;
  std::set<std::string> ids;
  for (const auto& theme : **list) {
    if (!theme.is_object()) return refuse("contributes.themes entry must be an object");
    const Json* id_value = member(theme, "id");
    if (!id_value || !id_value->is_string() || !is_valid_identifier(id_value->get_ref<const std::string&>()))
      return refuse("theme id is missing or invalid");
    const std::string id = id_value->get<std::string>();
    if (!ids.insert(id).second) return refuse("duplicate theme id " + id);
    if (!is_non_blank_string(member(theme, "label"))) return refuse("theme " + id + " requires a label");
    const Json* path_value = member(theme, "path");
    if (!path_value || !path_value->is_string()) return refuse("theme " + id + " requires a path");
    const std::string path = path_value->get<std::string>();
    // The suffix test ignores case, but the file is looked up with the spelling in the manifest.
    if (!base::ascii_lower(path).ends_with(".css")) return refuse("theme " + id + " path must be a .css file");
    auto resolved = package::check_package_path(pkg.root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (!pkg.fs.stat(*resolved).exists) return refuse("theme css missing: " + path);
    if (const Json* base_value = member(theme, "base"); base_value && base_value->is_string() &&
                                                       *base_value != "light" && *base_value != "dark")
      return refuse("theme " + id + " base " + base_value->get<std::string>() + " is not supported");
    if (const Json* assets = member(theme, "assets")) {
      auto asset_list = expect_array(*assets, "contributes.themes.assets");
      if (!asset_list) return std::unexpected(asset_list.error());
      // Both start afresh for each theme, so two themes may list the same asset and each has the
      // full size allowance.
      std::set<std::string> seen;
      std::uint64_t total = 0;
      for (const auto& asset : *assets)
        if (auto ok = check_asset(pkg, id, asset, seen, total); !ok) return ok;
    }
  }
  return {};
}

Status check_window_appearance(const Package& pkg, const Json& contributes) {
  const Json& appearance = contributes.at("windowAppearance");
  if (!appearance.is_object()) return refuse("contributes.windowAppearance must be an object");
  // Unlike the themes and views lists, an empty object here still requires the permission.
  if (auto ok = require_permission(pkg.manifest, "ui.window.appearance", "contributes.windowAppearance"); !ok) return ok;
  if (const Json* colors = member(appearance, "backgroundColor")) {
    if (!colors->is_object()) return refuse("contributes.windowAppearance.backgroundColor must be an object");
    for (const char* name : {"light", "dark"}) {
      const Json* color = member(*colors, name);
      // Either colour may be left out; only those present are checked.
      if (!color) continue;
      if (!color->is_string()) return refuse(std::string("windowAppearance.backgroundColor.") + name + " must be a string");
      if (!is_hex_color(color->get_ref<const std::string&>()))
        return refuse(std::string("windowAppearance.backgroundColor.") + name + " must be #rrggbb or #rrggbbaa");
    }
  }
  if (const Json* radius = member(appearance, "cornerRadius")) {
    // nlohmann keeps integers and floats apart, so 24 passes and 24.0 is refused. A negative value
    // fails the sign test, and the unsigned read after it is never reached.
    const bool ok = (radius->is_number_unsigned() || (radius->is_number_integer() && radius->get<std::int64_t>() >= 0)) &&
                    radius->get<std::uint64_t>() <= 24;
    if (!ok) return refuse("contributes.windowAppearance.cornerRadius must be an integer from 0 to 24");
  }
  return {};
}

Status check_views(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("views"), "contributes.views");
  if (!list) return std::unexpected(list.error());
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "ui.view", "views"); !ok) return ok;
  std::set<std::string> ids;
  for (const auto& view : **list) {
    if (!view.is_object()) return refuse("contributes.views entry must be an object");
    const Json* id_value = member(view, "id");
    if (!id_value || !id_value->is_string() || !is_valid_identifier(id_value->get_ref<const std::string&>()))
      return refuse("view id is missing or invalid");
    const std::string id = id_value->get<std::string>();
    if (!ids.insert(id).second) return refuse("duplicate view id " + id);
    const Json* title = member(view, "title");
    // A title is either plain text or an object of texts in which one non-blank value is enough:
    // `{"en": "", "de": "Liste"}` passes.
    if (!title || !(is_non_blank_string(title) || (title->is_object() && has_non_blank_string(*title))))
      return refuse("view " + id + " requires a title");
    const Json* entry = member(view, "entry");
    // `entry` is null when the member is missing. The dereference below relies on
    // is_non_blank_string answering false for null.
    if (!is_non_blank_string(entry)) return refuse("view " + id + " requires an entry");
    const std::string path = entry->get<std::string>();
    auto resolved = package::check_package_path(pkg.root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (!pkg.fs.stat(*resolved).exists) return refuse("view entry missing: " + path);
  }
  return {};
}

}  // namespace host::plugins::validation
