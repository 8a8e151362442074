#include <algorithm>

#include "base/case.hpp"
#include "plugins/marketplace/marketplace.hpp"
#include "plugins/validation/validation.hpp"
#include "records/codec.hpp"

namespace host::plugins::marketplace {
namespace {

namespace validation = plugins::validation;

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

const records::PluginSummary* installed_entry(const PluginRegistryState& state, std::string_view id) {
  for (const auto& s : state.registry)
    if (s.id == id) return &s;
  return nullptr;
}

const records::MarketCatalogEntry* find_entry(const records::MarketCatalogFile& catalog, std::string_view id) {
  for (const auto& e : catalog.plugins)
    if (e.id == id) return &e;
  return nullptr;
}

bool is_installable(const records::MarketVersion* v) {
  if (!v || trimmed(v->shasum).empty() || trimmed(v->url).empty()) return false;
  if (!validation::meets_min_host_version(*v)) return false;
  if (v->url.starts_with("http://") || v->url.starts_with("https://"))
    return static_cast<bool>(validation::is_trusted_package_host(v->url, catalog_source_url()));
  return true;
}

std::string join_display_texts(const std::optional<records::DisplayTexts>& map) {
  std::string out;
  if (!map) return out;
  for (const auto& [key, texts] : *map)
    for (const auto* t : {&texts.name, &texts.description})
      if (*t) out += (out.empty() ? "" : " ") + **t;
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
    if (text && !trimmed(*text).empty()) return text;
  }
  return std::nullopt;
}

}  // namespace

const records::MarketVersion* newest_usable_version(const records::MarketCatalogEntry& entry) {
  const records::MarketVersion* best = nullptr;
  for (const auto& v : entry.versions)
    if (!v.yanked && (!best || validation::compare_versions(v.version, best->version) >= 0)) best = &v;
  return best;
}

Json build_market_item(const PluginRegistryState& state, const records::MarketCatalogEntry& entry) {
  const auto* newest = newest_usable_version(entry);
  const auto* installed = installed_entry(state, entry.id);
  const auto* name = validation::pick_localized_text(entry.i18n, state.locale, validation::TextField::name);
  const auto* description =
      validation::pick_localized_text(entry.i18n, state.locale, validation::TextField::description);
  const std::string latest = newest ? newest->version : "0.0.0";
  Json item;
  item["id"] = entry.id;
  item["name"] = name ? *name : entry.name;
  item["description"] = description ? *description : entry.description;
  item["author"] = entry.author;
  if (entry.icon_url) item["iconUrl"] = *entry.icon_url;
  item["latestVersion"] = latest;
  if (entry.downloads) item["downloads"] = *entry.downloads;
  item["updatedAt"] = newest ? newest->publishedAt : install::now_text();
  item["categories"] = entry.categories;
  item["permissionSummary"] = newest ? newest->permissions : std::vector<std::string>{};
  item["verified"] = entry.verified;
  item["trust"] = effective_trust(entry);
  if (entry.publisher_id) item["publisherId"] = *entry.publisher_id;
  item["installed"] = installed != nullptr;
  if (installed) item["installedVersion"] = installed->version;
  item["updateAvailable"] = installed && validation::compare_versions(latest, installed->version) > 0;
  item["installable"] = is_installable(newest);
  item["yanked"] = !entry.versions.empty() &&
                   std::all_of(entry.versions.begin(), entry.versions.end(), [](const auto& v) { return v.yanked; });
  return item;
}

Result<std::vector<Json>> search_catalog(const PluginRegistryState& state, const std::optional<std::string>& query,
                                         const std::optional<std::string>& category) {
  auto catalog = load_catalog(state.data_dir);
  if (!catalog) return std::unexpected(catalog.error());
  const std::string needle = base::lower_full(trimmed(query.value_or("")));
  const bool by_category = category && !category->empty();
  std::vector<Json> out;
  for (const auto& entry : catalog->plugins) {
    if (by_category && std::none_of(entry.categories.begin(), entry.categories.end(), [&](const std::string& c) {
          return base::ascii_lower(c) == base::ascii_lower(*category);
        }))
      continue;
    if (!needle.empty()) {
      const std::string text = entry.id + " " + entry.name + " " + entry.description + " " + entry.author + " " +
                               join_display_texts(entry.i18n) + " " + join_intros(entry.docs);
      if (base::lower_full(text).find(needle) == std::string::npos) continue;
    }
    out.push_back(build_market_item(state, entry));
  }
  return out;
}

Result<Json> get_plugin_detail(const PluginRegistryState& state, std::string_view id) {
  auto catalog = load_catalog(state.data_dir);
  if (!catalog) return std::unexpected(catalog.error());
  const auto* entry = find_entry(*catalog, id);
  if (!entry) return std::unexpected(Error::internal("PLUGIN_NOT_FOUND: " + std::string(id)));
  auto versions = entry->versions;
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    return validation::compare_versions(a.version, b.version) > 0;
  });
  const auto* newest = newest_usable_version(*entry);
  Json item = build_market_item(state, *entry);
  const auto intro = localized_doc(entry->docs, state.locale, &records::MarketEntryDocs::intro);
  if (intro)
    item["readmeMarkdown"] = *intro;
  else if (entry->readme_markdown)
    item["readmeMarkdown"] = *entry->readme_markdown;
  Json list = Json::array();
  for (const auto& v : versions) list.push_back(records::encode(v));
  item["versions"] = std::move(list);
  item["screenshots"] = Json::array();
  item["homepage"] = entry->homepage ? Json(*entry->homepage) : Json(nullptr);
  item["repository"] = entry->repository ? Json(*entry->repository) : Json(nullptr);
  item["permissions"] = newest ? newest->permissions : std::vector<std::string>{};
  const auto* notes = validation::pick_localized_text(entry->i18n, state.locale, validation::TextField::safety_notes);
  item["safetyNotes"] = notes ? Json(*notes) : entry->safety_notes ? Json(*entry->safety_notes) : Json(nullptr);
  if (auto t = localized_doc(entry->docs, state.locale, &records::MarketEntryDocs::install))
    item["installGuideMarkdown"] = *t;
  if (auto t = localized_doc(entry->docs, state.locale, &records::MarketEntryDocs::usage))
    item["usageGuideMarkdown"] = *t;
  return Json{{"plugin", std::move(item)}};
}

Result<Json> refresh_catalog(const PluginRegistryState& state, bool force) {
  auto catalog = fetch_catalog(state.data_dir, force);
  if (!catalog) return std::unexpected(catalog.error());
  auto or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  return Json{{"homepage", or_null(catalog->homepage)},         {"name", or_null(catalog->name)},
              {"pluginCount", catalog->plugins.size()},          {"provider", catalog->provider_id},
              {"sourceUrl", catalog_source_url()},               {"updatedAt", or_null(catalog->updated_at)}};
}

Result<std::vector<records::PluginUpdateInfo>> check_updates(PluginRegistryState& state, bool refresh) {
  auto catalog = refresh ? fetch_catalog(state.data_dir, true) : load_catalog(state.data_dir);
  if (refresh && !catalog) catalog = load_catalog(state.data_dir);
  if (!catalog) return std::unexpected(catalog.error());
  std::vector<records::PluginUpdateInfo> updates;
  for (auto& plugin : state.registry) {
    const auto* entry = find_entry(*catalog, plugin.id);
    if (!entry) {
      plugin.updateAvailable.reset();
      plugin.yanked.reset();
      continue;
    }
    plugin.yanked.reset();
    for (const auto& v : entry->versions)
      if (v.version == plugin.version && v.yanked) {
        plugin.yanked = records::PluginYankNotice{v.version, v.yankedReason};
        break;
      }
    const auto* newest = newest_usable_version(*entry);
    if (!newest || validation::compare_versions(newest->version, plugin.version) <= 0 ||
        !validation::meets_min_host_version(*newest)) {
      plugin.updateAvailable.reset();
      continue;
    }
    records::PluginUpdateInfo info{newest->version, newest->changelog, newest->shasum, newest->url, {}};
    for (const auto& p : newest->permissions)
      if (std::find(plugin.permissions.begin(), plugin.permissions.end(), p) == plugin.permissions.end())
        info.permissionDiff.push_back(p);
    plugin.updateAvailable = info;
    updates.push_back(std::move(info));
  }
  if (auto ok = install::save_registry(state); !ok) return std::unexpected(ok.error());
  return updates;
}

}  // namespace host::plugins::marketplace
