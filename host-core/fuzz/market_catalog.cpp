// A marketplace catalog as a catalog server sends it: decoded, its package addresses resolved
// against the catalog's own address, then each entry's trust, newest usable version and
// package address checks, as search and install read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/plugins/marketplace/marketplace.hpp"
#include "domain/plugins/validation/validation.hpp"
#include "core/records/codec.hpp"
#include "core/records/market.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = host::plugins::marketplace;
  namespace v = host::plugins::validation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = host::records::decode_text<host::records::MarketCatalogFile>(text);
  if (!catalog) return 0;
  m::resolve_package_urls(*catalog, "https://plugins.example.test/catalog/v1/catalog.json");
  for (const auto& entry : catalog->plugins) {
    (void)m::effective_trust(entry);
    (void)m::newest_usable_version(entry);
    for (const auto& version : entry.versions) {
      (void)v::meets_min_host_version(version);
      (void)v::check_package_url(version.url);
      (void)v::is_trusted_package_host(version.url, "https://plugins.example.test/catalog/v1/catalog.json");
    }
  }
  (void)m::write_catalog_file_json(*catalog);
  return 0;
}
