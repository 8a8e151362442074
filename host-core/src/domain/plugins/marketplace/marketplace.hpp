#pragma once
// The plug-in marketplace: the two sample plug-ins the host carries and the fallback catalog
// that offers them, the catalog source and its cache, the queries the shell browses with,
// installs from the catalog with progress and cancel, and updates.
// It owns the market folder (catalog.json and cache-meta.json, each written atomically).
// Catalog fetches and package downloads (curl) run without the HostState lock; only the
// finishing step that changes the registry runs under it. The cancel slot has its own mutex.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/thread_safety.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "domain/plugins/install/download.hpp"
#include "domain/plugins/install/install.hpp"
#include "core/records/market.hpp"
#include "core/records/market_items.hpp"
#include "core/records/plugins.hpp"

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
// its sample packages. It runs beside the requests, so the fallback never replaces a catalog
// that a request fetched meanwhile; `stop` ends a running fetch.
void seed_fallback_catalog(const std::string& data_dir, std::stop_token stop = {}, fs::Filesystem& fs = fs::real());


// ---- catalog source and cache (plugins/market/catalog.json and cache-meta.json) ----
// YORL_VODE_PLUGIN_MARKET_URL trimmed, when set and not blank.
std::optional<std::string> market_url_override();
std::string catalog_source_url();
// A cache without usable metadata counts as belonging to `url`.
bool cache_meta_matches_source(const std::string& data_dir, std::string_view url, fs::Filesystem& fs = fs::real());
// Never touches the network: the usable cache, else the fallback catalog.
Result<records::MarketCatalogFile> load_catalog(const std::string& data_dir, fs::Filesystem& fs = fs::real());
Result<records::MarketCatalogFile> fetch_catalog(const std::string& data_dir, bool force, fs::Filesystem& fs = fs::real(),
                                                 std::stop_token stop = {});
// Makes relative package URLs absolute against the artifact base or the catalog's folder.
void resolve_package_urls(records::MarketCatalogFile& catalog, std::string_view source_url);
// "verified" only from the default source; "community" or "unknown" otherwise.
std::string effective_trust(const records::MarketCatalogEntry& entry);

// ---- queries ----
using install::PluginRegistryState;
using Json = nlohmann::json;
// The first entry with exactly this id.
const records::MarketCatalogEntry* find_entry(const records::MarketCatalogFile& catalog, std::string_view id);
// Newest non-yanked version; of equal ones the last listed.
const records::MarketVersion* newest_usable_version(const records::MarketCatalogEntry& entry);
records::MarketListItem build_market_item(const PluginRegistryState& state, const records::MarketCatalogEntry& entry);
Result<std::vector<records::MarketListItem>> search_catalog(const PluginRegistryState& state,
                                                            const std::optional<std::string>& query,
                                                            const std::optional<std::string>& category);
Result<records::MarketDetailItem> get_plugin_detail(const PluginRegistryState& state, std::string_view id);
// Fetches the catalog into the cache; runs without the HostState lock.
Result<Json> refresh_catalog(const std::string& data_dir, bool force) EXCLUDES(host_state_lock);

// ---- install: cancel slot, progress, the install itself ----
// Raised once, never lowered; shared by one install, the slot and its observer.
using InstallCancelFlag = std::shared_ptr<std::atomic<bool>>;
InstallCancelFlag new_install_cancel_flag();
// The one process-wide slot, behind its own mutex (never the HostState lock): the flag
// replaces whatever was there; nullptr empties it.
void set_install_cancel_slot(InstallCancelFlag flag);
// Raises the flag in the slot; false when the slot was empty.
bool cancel_running_install();

class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  virtual void progress(const records::PluginInstallProgress& event) = 0;
  virtual bool is_cancelled() = 0;
};

// Updates install with no events and cannot be cancelled.
class SilentInstallObserver final : public InstallObserver {
 public:
  void progress(const records::PluginInstallProgress&) override {}
  bool is_cancelled() override { return false; }
};

// Whether a progress event goes out: a phase change or a failure always does, a byte report
// only 200 ms after the last event sent.
class ProgressThrottle {
 public:
  bool admit(const records::PluginInstallProgress& event, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  std::optional<records::InstallPhase> last_phase_;
};

// The events of one install, handed to its observer; the download's progress too.
class InstallProgressReporter final : public install::DownloadProgress {
 public:
  InstallProgressReporter(std::string plugin_id, std::string version, InstallObserver& observer)
      : plugin_id_(std::move(plugin_id)), version_(std::move(version)), observer_(observer) {}
  void report_phase(records::InstallPhase phase);
  void report_bytes(std::uint64_t received, std::uint64_t total) override;
  void report_failure(std::vector<records::TriedSource> tried, const Error& failure);
  bool is_cancelled() override { return observer_.is_cancelled(); }

 private:
  records::PluginInstallProgress event(records::InstallPhase phase) const;
  std::string plugin_id_;
  std::string version_;
  InstallObserver& observer_;
};

struct MarketInstallRequest {
  std::string id;
  std::optional<std::string> version;  // none: the newest installable one
  bool enable = true;
  bool autoUpdate = false;
  std::optional<std::vector<std::string>> grantedPermissions;  // none: what the manifest asks
};

// The file a package URL that is not http(s) names: the rest of a file:// URL, else the
// text itself as a path.
std::string local_package_path(const std::string& url);
// A local package (file:// or a bare path) is read only for a file:// catalog or from the
// samples' folder under plugins/market/packages.
Status check_local_package(const std::string& data_dir, const std::string& path, fs::Filesystem& fs = fs::real());
// What a marketplace install does before it touches the registry: resolves the entry and
// version, downloads and verifies the package and stages it, without the HostState lock.
struct PreparedInstall {
  install::StagedPackage staged;
  install::PluginInstallOptions options;
  InstallProgressReporter reporter;
};
Result<PreparedInstall> prepare_marketplace_install(const std::string& data_dir, const MarketInstallRequest& request,
                                                    InstallObserver& observer, fs::Filesystem& fs = fs::real())
    EXCLUDES(host_state_lock);
// The rest, with the lock held: the package goes in and is registered.
Result<records::PluginInstallResult> finish_marketplace_install(PluginRegistryState& state, PreparedInstall& prepared,
                                                               fs::Filesystem& fs = fs::real());
// Both in one go.
Result<records::PluginInstallResult> install_from_marketplace(PluginRegistryState& state,
                                                              const MarketInstallRequest& request,
                                                              InstallObserver& observer,
                                                              fs::Filesystem& fs = fs::real());

// ---- updates ----
// The catalog updates are judged against: fetched (else the cached one) with `refresh`,
// else the cached one. It runs without the HostState lock.
Result<records::MarketCatalogFile> updates_catalog(const std::string& data_dir, bool refresh) EXCLUDES(host_state_lock);
// Marks every registered plug-in's update and withdrawal notice from `catalog` and saves.
Result<std::vector<records::PluginUpdateInfo>> check_updates_against(PluginRegistryState& state,
                                                                     const records::MarketCatalogFile& catalog);
Result<std::vector<records::PluginUpdateInfo>> check_updates(PluginRegistryState& state, bool refresh);
// The installs the marked updates call for (with only_auto, those of auto-update plug-ins
// that ask for no new permission).
std::vector<MarketInstallRequest> update_requests(const PluginRegistryState& state, bool only_auto);
// Installs the offered updates (with only_auto, those of auto-update plug-ins that ask for
// no new permission); the first failure ends it.
Result<std::vector<records::PluginInstallResult>> apply_updates(PluginRegistryState& state, bool only_auto);

}  // namespace host::plugins::marketplace
