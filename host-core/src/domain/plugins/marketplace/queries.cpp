/*
 * Answers the shell's browsing requests by joining catalog entries with the registry and locale
 * held in the state. Search and detail read the catalog through load_catalog, while
 * refresh_catalog is the path here that fetches. Both views build their shared fields with
 * build_market_item, so a plug-in shows the same version, trust and install status in the list and
 * on its detail page.
 */
#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::marketplace {
namespace {

namespace validation = plugins::validation;

bool blank(std::string_view s) { return base::trim(s).empty(); }

// The result points into the state's registry, so it must not be kept across a change to that
// registry; null means the plug-in is not installed.
const records::PluginSummary* installed_entry(const PluginRegistryState& state, std::string_view id) {
  for (const auto& s : state.registry)
    if (s.id == id) return &s;
  return nullptr;
}

bool is_installable(const PluginRegistryState& state, const records::MarketVersion* v) {
  // A null version arrives here when every version of the entry is yanked or none is listed. A
  // blank checksum or URL also rules the install out.
  if (!v || blank(v->shasum) || blank(v->url)) return false;
  if (!validation::meets_min_host_version(*v)) return false;
  // Web URLs are judged by host against the catalog source; anything else is taken as a local path
  // and must pass the same check_local_package rule that guards local packages.
  if (v->url.starts_with("http://") || v->url.starts_with("https://"))
    return static_cast<bool>(validation::is_trusted_package_host(v->url, catalog_source_url()));
  return static_cast<bool>(check_local_package(state.data_dir, local_package_path(v->url)));
}

std::string join_display_texts(const std::optional<records::DisplayTexts>& map) {
  std::string out;
  if (!map) return out;
  for (const auto& [key, texts] : *map)
    for (const auto* t : {&texts.name, &texts.description})
      if (*t) out += (out.empty() ? "" : " ") + **t;
  // Texts of all locales end up in one string, parted by single spaces; absent ones add nothing,
  // not even a space.
  return out;
}

std::string join_intros(const std::optional<std::map<std::string, records::MarketEntryDocs>>& map) {
  std::string out;
  if (!map) return out;
  for (const auto& [key, docs] : *map)
    if (docs.intro) out += (out.empty() ? "" : " ") + *docs.intro;
  return out;
}

// The first non-blank text of one docs member along the locale chain.
std::optional<std::string> localized_doc(const std::optional<std::map<std::string, records::MarketEntryDocs>>& map,
                                         std::string_view locale,
                                         std::optional<std::string> records::MarketEntryDocs::*member) {
  if (!map) return std::nullopt;
  for (const auto& key : validation::locale_fallback_chain(locale)) {
    auto it = map->find(key);
    if (it == map->end()) continue;
    const auto& text = it->second.*member;
    // A blank text counts as missing, so the search moves on to the next locale in the chain
    // instead of returning an empty page.
    if (text && !blank(*text)) return text;
  }
  return std::nullopt;
}

}  // namespace

// The pointer refers into the given catalog, which must outlive it; null means no such id.
const records::MarketCatalogEntry* find_entry(const records::MarketCatalogFile& catalog, std::string_view id) {
  for (const auto& e : catalog.plugins)
    if (e.id == id) return &e;
  return nullptr;
}

const records::MarketVersion* newest_usable_version(const records::MarketCatalogEntry& entry) {
  const records::MarketVersion* best = nullptr;
  for (const auto& v : entry.versions)
    if (!v.yanked && (!best || validation::compare_versions(v.version, best->version) >= 0)) best = &v;
  return best;
}

records::MarketListItem build_market_item(const PluginRegistryState& state, const records::MarketCatalogEntry& entry) {
  const auto* newest = newest_usable_version(entry);
  const auto* installed = installed_entry(state, entry.id);
  const auto* name = validation::pick_localized_text(entry.i18n, state.locale, validation::TextField::name);
  const auto* description =
      validation::pick_localized_text(entry.i18n, state.locale, validation::TextField::description);
  records::MarketListItem item;
  item.id = entry.id;
  item.name = name ? *name : entry.name;
  item.description = description ? *description : entry.description;
  item.author = entry.author;
  item.iconUrl = entry.icon_url;
  // Without a usable version the item still needs a version text. "0.0.0" ranks below any ordinary
  // installed version, so the comparison for updateAvailable then offers no update.
  item.latestVersion = newest ? newest->version : "0.0.0";
  item.downloads = entry.downloads;
  item.updatedAt = newest ? newest->publishedAt : install::now_text();
  item.categories = entry.categories;
  if (newest) item.permissionSummary = newest->permissions;
  item.verified = entry.verified;
  item.trust = effective_trust(entry);
  item.publisherId = entry.publisher_id;
  item.installed = installed != nullptr;
  if (installed) item.installedVersion = installed->version;
  item.updateAvailable = installed && validation::compare_versions(item.latestVersion, installed->version) > 0;
  item.installable = is_installable(state, newest);
  // std::all_of is true for an empty range, so without the emptiness test an entry that lists no
  // versions would be shown as withdrawn.
  item.yanked = !entry.versions.empty() &&
                std::all_of(entry.versions.begin(), entry.versions.end(), [](const auto& v) { return v.yanked; });
  return item;
}

Result<std::vector<records::MarketListItem>> search_catalog(const PluginRegistryState& state,
                                                            const std::optional<std::string>& query,
                                                            const std::optional<std::string>& category) {
  auto catalog = load_catalog(state.data_dir);
  if (!catalog) return std::unexpected(catalog.error());
  // Query and entry text are lowered by the same function, so case does not matter. A missing or
  // blank query leaves the needle empty, which skips the text filter and keeps every entry of the
  // category.
  const std::string needle = base::lower_full(base::trim(query.value_or("")));
  const bool by_category = category && !category->empty();
  std::vector<records::MarketListItem> out;
  for (const auto& entry : catalog->plugins) {
    // A category must match whole, ignoring ASCII case: "demo" finds "Demo" but not "Demos".
    if (by_category && std::none_of(entry.categories.begin(), entry.categories.end(), [&](const std::string& c) {
          return base::ascii_lower(c) == base::ascii_lower(*category);
        }))
      continue;
    if (!needle.empty()) {
      // The display texts and intros of every locale are searched, so a plug-in can be found by a
      // name other than the one shown. The spaces keep the end of one field and the start of the
      // next from forming a false word.
      const std::string text = entry.id + " " + entry.name + " " + entry.description + " " + entry.author + " " +
                               join_display_texts(entry.i18n) + " " + join_intros(entry.docs);
      if (base::lower_full(text).find(needle) == std::string::npos) continue;
    }
    out.push_back(build_market_item(state, entry));
  }
  return out;
}

Result<records::MarketDetailItem> get_plugin_detail(const PluginRegistryState& state, std::string_view id) {
  auto catalog = load_catalog(state.data_dir);
  if (!catalog) return std::unexpected(catalog.error());
  const auto* entry = find_entry(*catalog, id);
  if (!entry) return std::unexpected(Error::internal("PLUGIN_NOT_FOUND: " + std::string(id)));
  const auto* newest = newest_usable_version(*entry);
  records::MarketDetailItem detail;
  // The assignment goes through the base class and fills just the list part of the detail; the
  // members set below belong to the detail page.
  static_cast<records::MarketListItem&>(detail) = build_market_item(state, *entry);
  detail.readmeMarkdown = localized_doc(entry->docs, state.locale, &records::MarketEntryDocs::intro);
  // The entry's general readme steps in when no locale in the chain has an intro with text.
  if (!detail.readmeMarkdown) detail.readmeMarkdown = entry->readme_markdown;
  detail.versions = entry->versions;
  // Newest first, with yanked versions kept in the list: 0.1.0, 0.3.0, 0.2.0 becomes 0.3.0, 0.2.0,
  // 0.1.0. The stable sort leaves equal versions in catalog order.
  std::stable_sort(detail.versions.begin(), detail.versions.end(), [](const auto& a, const auto& b) {
    return validation::compare_versions(a.version, b.version) > 0;
  });
  detail.homepage = entry->homepage;
  detail.repository = entry->repository;
  if (newest) detail.permissions = newest->permissions;
  const auto* notes = validation::pick_localized_text(entry->i18n, state.locale, validation::TextField::safety_notes);
  detail.safetyNotes = notes ? std::optional<std::string>(*notes) : entry->safety_notes;
  detail.installGuideMarkdown = localized_doc(entry->docs, state.locale, &records::MarketEntryDocs::install);
  detail.usageGuideMarkdown = localized_doc(entry->docs, state.locale, &records::MarketEntryDocs::usage);
  return detail;
}

Result<Json> refresh_catalog(const std::string& data_dir, bool force) {
  auto catalog = fetch_catalog(data_dir, force);
  if (!catalog) return std::unexpected(catalog.error());
  // Absent texts become JSON null, so the answer has the same keys whatever the catalog leaves
  // out.
  auto or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  return Json{{"homepage", or_null(catalog->homepage)},         {"name", or_null(catalog->name)},
              {"pluginCount", catalog->plugins.size()},          {"provider", catalog->provider_id},
              {"sourceUrl", catalog_source_url()},               {"updatedAt", or_null(catalog->updated_at)}};
}

}  // namespace host::plugins::marketplace
