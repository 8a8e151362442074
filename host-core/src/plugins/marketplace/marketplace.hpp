#pragma once
// The two sample plug-ins the host carries, their stored-zip archives, the fallback catalog
// that offers them, and the writing of their package files under plugins/market/packages.
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "fs/fs.hpp"
#include "records/market.hpp"
#include "records/plugins.hpp"
#include "plugins/install/install.hpp"
#include <nlohmann/json.hpp>
#include <vector>

namespace host::plugins::marketplace {

// The manifest text of a sample by exact id and version, or nothing.
std::optional<std::string_view> sample_manifest(std::string_view id, std::string_view version);
// The archive of a sample by exact id and version, or nothing.
std::optional<std::string> sample_package_archive(std::string_view id, std::string_view version);
records::MarketCatalogFile fallback_catalog(const std::string& data_dir);
// Writes the missing sample archives a catalog names by file:// URL; never overwrites.
Status ensure_sample_packages(const records::MarketCatalogFile& catalog, fs::Filesystem& fs = fs::real());
std::string write_catalog_file_json(const records::MarketCatalogFile& catalog);
// Start-up without a cached catalog: a fetch from the source, else the fallback catalog and
// its sample packages.
void seed_fallback_catalog(const std::string& data_dir, fs::Filesystem& fs = fs::real());


// ---- catalog source and cache (plugins/market/catalog.json and cache-meta.json) ----
// YORL_VODE_PLUGIN_MARKET_URL trimmed, when set and not blank.
std::optional<std::string> market_url_override();
std::string catalog_source_url();
// A cache without usable metadata counts as belonging to `url`.
bool cache_meta_matches_source(const std::string& data_dir, std::string_view url, fs::Filesystem& fs = fs::real());
// Never touches the network: the usable cache, else the fallback catalog.
Result<records::MarketCatalogFile> load_catalog(const std::string& data_dir, fs::Filesystem& fs = fs::real());
Result<records::MarketCatalogFile> fetch_catalog(const std::string& data_dir, bool force, fs::Filesystem& fs = fs::real());
// Makes relative package URLs absolute against the artifact base or the catalog's folder.
void resolve_package_urls(records::MarketCatalogFile& catalog, std::string_view source_url);
// "verified" only from the default source; "community" or "unknown" otherwise.
std::string effective_trust(const records::MarketCatalogEntry& entry);

// ---- queries and updates ----
using install::PluginRegistryState;
using Json = nlohmann::json;
// Newest non-yanked version; of equal ones the last listed.
const records::MarketVersion* newest_usable_version(const records::MarketCatalogEntry& entry);
Json build_market_item(const PluginRegistryState& state, const records::MarketCatalogEntry& entry);
Result<std::vector<Json>> search_catalog(const PluginRegistryState& state, const std::optional<std::string>& query,
                                         const std::optional<std::string>& category);
Result<Json> get_plugin_detail(const PluginRegistryState& state, std::string_view id);
Result<Json> refresh_catalog(const PluginRegistryState& state, bool force);
Result<std::vector<records::PluginUpdateInfo>> check_updates(PluginRegistryState& state, bool refresh);

}  // namespace host::plugins::marketplace
