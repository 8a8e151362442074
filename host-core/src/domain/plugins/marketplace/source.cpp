/*
 * Finds the plug-in catalog and keeps a local copy of it. The source URL comes from an environment
 * variable or the built-in default, and a cache recorded for another URL is passed over.
 * load_catalog works from disk and ends in a fallback catalog, while fetch_catalog downloads
 * unless a fresh cache will do, makes the package URLs absolute and then stores catalog.json and
 * cache-meta.json in that order. The two files belong together: the meta says when and from where
 * the catalog beside it came.
 */
#include <cstdlib>

#include "core/base/case.hpp"
#include "core/base/clock.hpp"
#include "core/base/trim.hpp"
#include "domain/plugins/install/download.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "core/records/codec.hpp"
#include "core/records/pretty_text.hpp"

namespace host::plugins::marketplace {

// cache-meta.json: when the catalog was fetched, from where, and how many plug-ins it held.
struct CacheMeta {
  // fetch_catalog fills these fields by position. Three of them are strings, so a changed order
  // would still compile and store values under the wrong keys.
  std::string fetchedAt;
  std::uint64_t pluginCount = 0;
  std::string provider;
  std::string sourceUrl;
};

}  // namespace host::plugins::marketplace

namespace host::records {

template <>
struct RecordTraits<plugins::marketplace::CacheMeta> {
  using R = plugins::marketplace::CacheMeta;
  static constexpr std::string_view name = "CacheMeta";
  // The keys "fetchedAt" and "sourceUrl" are also looked up by hand in the parsed JSON, so
  // renaming one here means changing fetch_catalog or cache_meta_matches_source too.
  static inline const auto fields = std::tuple{
      required("fetchedAt", &R::fetchedAt),
      required("pluginCount", &R::pluginCount),
      required("provider", &R::provider),
      required("sourceUrl", &R::sourceUrl),
  };
};

}  // namespace host::records

namespace host::plugins::marketplace {
namespace {

constexpr std::string_view kDefaultCatalogUrl = "https://plugins.yorl-work.dev/plugins/catalog.json";
constexpr std::int64_t kFreshSeconds = 300;

std::string market_dir(const std::string& data) { return data + "/plugins/market"; }

// Parses without exceptions: a missing file and broken JSON both give nullopt. Valid JSON of
// another shape, such as an array, still comes back, so callers test is_object() before looking up
// a key.
std::optional<nlohmann::json> read_meta(const std::string& data, fs::Filesystem& fs) {
  auto text = fs.read_file(market_dir(data) + "/cache-meta.json");
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow, and 9 marks a byte that cannot lead.
    // For 0xE2, 0xE2 >> 4 is 14, so two more bytes are needed, and each must have 10 as its top
    // bits.
    const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// A value that is blank or not UTF-8 counts as unset, so the default URL then applies.
std::optional<std::string> market_url_override() {
  const char* value = std::getenv("YORL_VODE_PLUGIN_MARKET_URL");
  if (!value || !valid_utf8(value)) return std::nullopt;
  std::string t(base::trim_ascii(value));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string catalog_source_url() { return market_url_override().value_or(std::string(kDefaultCatalogUrl)); }

// Only a recorded URL that differs gives false. With no meta, or no string under "sourceUrl", the
// cache is accepted, so a catalog.json without its meta can still be loaded.
bool cache_meta_matches_source(const std::string& data, std::string_view url, fs::Filesystem& fs) {
  auto meta = read_meta(data, fs);
  if (!meta || !meta->is_object()) return true;
  auto it = meta->find("sourceUrl");
  if (it == meta->end() || !it->is_string()) return true;
  return it->get<std::string>() == url;
}

// Uses no download. A cache that is unreadable, undecodable or empty is not an error here: it
// leads to the fallback catalog, whose sample packages must be in place before it is returned.
Result<records::MarketCatalogFile> load_catalog(const std::string& data, fs::Filesystem& fs) {
  const std::string url = catalog_source_url();
  if (cache_meta_matches_source(data, url, fs)) {
    if (auto text = fs.read_file(market_dir(data) + "/catalog.json")) {
      auto catalog = records::decode_text<records::MarketCatalogFile>(*text);
      if (catalog && !catalog->plugins.empty()) return std::move(*catalog);
    }
  }
  auto fallback = fallback_catalog(data);
  if (auto ok = ensure_sample_packages(fallback, fs); !ok) return std::unexpected(ok.error());
  return fallback;
}

void resolve_package_urls(records::MarketCatalogFile& catalog, std::string_view source_url) {
  std::optional<std::string> base;
  if (catalog.artifact_base_url) {
    std::string b(base::trim_ascii(*catalog.artifact_base_url));
    // The base must end in a slash because package paths are appended to it directly.
    if (!b.empty()) base = b.ends_with('/') ? b : b + "/";
  }
  if (!base) {
    const auto slash = source_url.rfind('/');
    // Keeps the slash: a source ending in /plugins/catalog.json gives a base ending in /plugins/.
    if (slash != std::string_view::npos) base = std::string(source_url.substr(0, slash + 1));
  }
  if (!base) return;
  for (auto& entry : catalog.plugins)
    for (auto& v : entry.versions) {
      if (v.url.starts_with("http://") || v.url.starts_with("https://") || v.url.starts_with("file://")) continue;
      // Leading slashes go, so "/a/b.kivplug" lands below the base, not at the root of the host.
      const auto rest = v.url.find_first_not_of('/');
      v.url = *base + (rest == std::string::npos ? std::string() : v.url.substr(rest));
    }
}

Result<records::MarketCatalogFile> fetch_catalog(const std::string& data, bool force, fs::Filesystem& fs,
                                                 std::stop_token stop) {
  // Read once, so the cache check, the download and the recorded sourceUrl all use the same value.
  const std::string url = catalog_source_url();
  const std::string catalog_path = market_dir(data) + "/catalog.json";
  if (!force && fs.stat(catalog_path).exists && cache_meta_matches_source(data, url, fs)) {
    auto meta = read_meta(data, fs);
    // Points into `meta`, which therefore has to outlive it.
    const nlohmann::json* fetched = nullptr;
    if (meta && meta->is_object() && meta->contains("fetchedAt") && (*meta)["fetchedAt"].is_string())
      fetched = &(*meta)["fetchedAt"];
    if (fetched) {
      if (auto at = base::try_parse_rfc3339_ms(fetched->get<std::string>())) {
        const std::int64_t age = (base::now_ms() - *at) / 1000;
        // Whole seconds are compared: 299999 ms gives 299 and uses the cache, 300000 ms gives 300
        // and downloads. Once the cache counts as fresh, a failure to read or decode it is
        // returned as the error.
        if (age < kFreshSeconds) {
          auto text = fs.read_file(catalog_path);
          if (!text) return std::unexpected(text.error());
          auto catalog = records::decode_text<records::MarketCatalogFile>(*text);
          if (!catalog) return std::unexpected(Error::internal("PLUGIN_MARKET_INVALID: " + catalog.error()));
          return std::move(*catalog);
        }
      }
    }
  }
  auto body = install::download_plain(url, std::move(stop));
  if (!body)
    return std::unexpected(Error::internal("PLUGIN_NETWORK: failed to fetch marketplace catalog: " + body.error().message));
  if (!valid_utf8(*body)) return std::unexpected(Error::internal("PLUGIN_MARKET_INVALID: catalog is not utf8"));
  auto catalog = records::decode_text<records::MarketCatalogFile>(*body);
  if (!catalog) return std::unexpected(Error::internal("PLUGIN_MARKET_INVALID: " + catalog.error()));
  // Checked before anything is written, so an empty answer cannot replace a cached catalog that
  // has plug-ins.
  if (catalog->plugins.empty())
    return std::unexpected(Error::internal("PLUGIN_MARKET_INVALID: remote catalog has no plugins"));
  // Done before the write, so the cached file already holds absolute URLs and load_catalog need
  // not resolve them.
  resolve_package_urls(*catalog, url);
  if (auto ok = fs::create_dirs(fs, market_dir(data)); !ok) return std::unexpected(ok.error());
  if (auto ok = fs::atomic_write(fs, catalog_path, write_catalog_file_json(*catalog)); !ok)
    return std::unexpected(ok.error());
  // Written after the catalog, so if storing the catalog fails, the old fetch time and source stay
  // as they were.
  const CacheMeta meta{install::now_text(), catalog->plugins.size(), catalog->provider_id, url};
  if (auto ok = fs::atomic_write(fs, market_dir(data) + "/cache-meta.json", records::pretty_text(meta)); !ok)
    return std::unexpected(ok.error());
  return std::move(*catalog);
}

// The entry's own trust text wins over its `verified` flag unless it is blank. " Verified "
// becomes "verified", but that label stands only while the default catalog URL is in use; with
// another URL it drops to "community". Labels other than these two give "unknown".
std::string effective_trust(const records::MarketCatalogEntry& entry) {
  std::string label;
  if (entry.trust && !base::trim_ascii(*entry.trust).empty())
    label = base::ascii_lower(base::trim_ascii(*entry.trust));
  else
    label = entry.verified ? "verified" : "community";
  if (label == "verified") {
    const auto over = market_url_override();
    return !over || *over == kDefaultCatalogUrl ? "verified" : "community";
  }
  return label == "community" ? "community" : "unknown";
}

}  // namespace host::plugins::marketplace
