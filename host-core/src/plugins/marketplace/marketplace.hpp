#pragma once
// The two sample plug-ins the host carries, their stored-zip archives, the fallback catalog
// that offers them, and the writing of their package files under plugins/market/packages.
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "fs/fs.hpp"
#include "records/market.hpp"

namespace host::plugins::marketplace {

// The manifest text of a sample by exact id and version, or nothing.
std::optional<std::string_view> sample_manifest(std::string_view id, std::string_view version);
// The archive of a sample by exact id and version, or nothing.
std::optional<std::string> sample_package_archive(std::string_view id, std::string_view version);
records::MarketCatalogFile fallback_catalog(const std::string& data_dir);
// Writes the missing sample archives a catalog names by file:// URL; never overwrites.
Status ensure_sample_packages(const records::MarketCatalogFile& catalog, fs::Filesystem& fs = fs::real());
std::string write_catalog_file_json(const records::MarketCatalogFile& catalog);
// Start-up without a cached catalog: the fallback catalog and its sample packages.
void seed_fallback_catalog(const std::string& data_dir, fs::Filesystem& fs = fs::real());

}  // namespace host::plugins::marketplace
