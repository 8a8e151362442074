/*
 * Installs a plug-in from the marketplace in two halves. prepare_marketplace_install finds the
 * catalog entry and version, downloads or reads the package, verifies it and stages it, all
 * without the registry state. finish_marketplace_install commits the staged package to that state,
 * and install_from_marketplace runs both in turn. A PreparedInstall carries the staged package,
 * the options and the progress reporter from one half to the other. Size and checksum are verified
 * before the package is written to the download cache.
 */
#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::marketplace {
namespace {

namespace validation = plugins::validation;
using records::InstallPhase;

std::unexpected<Error> cancelled() {
  return fail(ErrorCode::plugin_cancelled, "PLUGIN_CANCELLED: the install was cancelled");
}

// The result points into entry, so the catalog has to outlive it. A requested version must match
// character for character, and a withdrawn one is still found here, so that check_version can
// refuse it with its reason.
Result<const records::MarketVersion*> choose_version(const records::MarketCatalogEntry& entry,
                                                     const std::optional<std::string>& requested) {
  const records::MarketVersion* chosen = nullptr;
  if (!requested) {
    chosen = newest_usable_version(entry);
  } else {
    for (const auto& v : entry.versions)
      if (v.version == *requested) {
        chosen = &v;
        break;
      }
  }
  if (!chosen) return fail(ErrorCode::unknown_entry, "PLUGIN_NOT_FOUND: version missing");
  return chosen;
}

Status check_version(const records::MarketVersion& v) {
  if (v.yanked) {
    // A reason of only spaces counts as none, and the message then uses the standard wording.
    const std::string reason(base::trim(v.yankedReason.value_or("")));
    return fail("PLUGIN_MARKET_YANKED: version " + v.version + " was withdrawn: " +
                (reason.empty() ? std::string("withdrawn by the publisher") : reason));
  }
  if (base::trim(v.shasum).empty() || base::trim(v.url).empty())
    return fail("PLUGIN_MARKET_INVALID: version " + v.version + " is missing package download metadata");
  if (!validation::meets_min_host_version(v))
    return fail("PLUGIN_HOST_TOO_OLD: version " + v.version + " requires yorl-work " + v.minKivDesktop.value_or("") +
                " or newer, this host is " + std::string(validation::kHostVersion));
  return {};
}

// Web URLs have their host checked before the download starts, and everything else is treated as a
// local path that must pass check_local_package before it is read. The bytes come back unverified;
// verify_package is the next step.
Result<std::string> package_bytes(const std::string& data_dir, const records::MarketVersion& v,
                                  InstallProgressReporter& reporter, fs::Filesystem& fs) {
  if (v.url.starts_with("http://") || v.url.starts_with("https://")) {
    const std::string catalog_url = catalog_source_url();
    if (auto ok = validation::is_trusted_package_host(v.url, catalog_url); !ok) return std::unexpected(ok.error());
    return install::download_with_curl(v.url, catalog_url, v.sizeBytes, reporter);
  }
  const std::string path = local_package_path(v.url);
  if (auto ok = check_local_package(data_dir, path, fs); !ok) return std::unexpected(ok.error());
  auto bytes = install::read_package_file(fs, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read market package " + path));
  // The total is never below the bytes already read. With no announced size, 1000 bytes show as
  // 1000 of 1000; with 1200 announced, as 1000 of 1200.
  reporter.report_bytes(bytes->size(), std::max<std::uint64_t>(v.sizeBytes, bytes->size()));
  return bytes;
}

// The cheap size tests come first, so an oversized package is refused before its checksum is
// computed.
Status verify_package(const records::MarketVersion& v, std::string_view bytes) {
  if (bytes.size() > package::kMaxPackageBytes) return std::unexpected(package::invalid("package exceeds 50MB limit"));
  // Zero means that the catalog announced no size, and the comparison is then skipped.
  if (v.sizeBytes != 0 && v.sizeBytes != bytes.size())
    return fail(ErrorCode::plugin_integrity, "PLUGIN_INTEGRITY: package is " + std::to_string(bytes.size()) +
                                                 " bytes, " + std::to_string(v.sizeBytes) + " were announced");
  const std::string digest = install::sha256_hex(bytes);
  // Hex digits may be in upper or lower case in the catalog, so the comparison ignores case.
  if (v.shasum.size() != digest.size() || !base::ascii_iequal(v.shasum, digest))
    return fail(ErrorCode::plugin_integrity, "PLUGIN_INTEGRITY: checksum mismatch");
  return {};
}

// Download to written package file, with the cancel checks around the download.
Result<std::string> fetch_package(const std::string& data_dir, const records::MarketCatalogEntry& entry,
                                  const records::MarketVersion& v, InstallProgressReporter& reporter,
                                  fs::Filesystem& fs) {
  reporter.report_phase(InstallPhase::download);
  if (reporter.is_cancelled()) return cancelled();
  const std::string folder = data_dir + "/plugins/cache/download";
  if (auto ok = fs::create_dirs(fs, folder); !ok) return std::unexpected(ok.error());
  // Both parts go through safe_dir_name because they come from the catalog and must not add
  // folders to the path.
  const std::string file =
      folder + "/" + install::safe_dir_name(entry.id) + "-" + install::safe_dir_name(v.version) + ".kivplug";
  auto bytes = package_bytes(data_dir, v, reporter, fs);
  if (!bytes) return std::unexpected(bytes.error());
  if (reporter.is_cancelled()) return cancelled();
  reporter.report_phase(InstallPhase::verify);
  // Verified before it is written, so a package that fails the check never reaches the cache file.
  if (auto ok = verify_package(v, *bytes); !ok) return std::unexpected(ok.error());
  if (auto ok = fs::atomic_write(fs, file, *bytes); !ok) return std::unexpected(ok.error());
  if (reporter.is_cancelled()) return cancelled();  // the written file stays for a later try
  return file;
}

}  // namespace

// A plain path without the scheme is also accepted and comes back unchanged.
std::string local_package_path(const std::string& url) { return url.starts_with("file://") ? url.substr(7) : url; }

Status check_local_package(const std::string& data_dir, const std::string& path, fs::Filesystem& fs) {
  // A remote catalog must not make the host read local files.
  if (catalog_source_url().starts_with("file://")) return {};
  // Both sides are made canonical before they are compared, so links and dot segments cannot make
  // an outside file look as if it were inside. If the packages folder cannot be resolved, the path
  // is refused.
  auto root = fs.canonical(data_dir + "/plugins/market/packages");
  auto file = fs.canonical(path);
  // A file that does not exist cannot be resolved, so its folder is resolved and the name added. A
  // missing package inside the folder then passes and fails later as a read error, not as an
  // untrusted host.
  if (!file) {
    const auto slash = path.rfind('/');
    // For /a/b/x the last slash is at 4, so the parent is /a/b and the name x. For /x the parent
    // is the root. For a bare x there is no slash: the parent is "." and npos + 1 wraps to 0,
    // which takes the whole name below.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (auto folder = fs.canonical(parent)) file = *folder + "/" + path.substr(slash + 1);
  }
  if (root && file && fs::is_under_root(*file, *root)) return {};
  return fail("PLUGIN_MARKET_UNTRUSTED_HOST: package url must use https");
}

// Takes only the data directory, so the slow part runs without touching the registry. The result
// can be dropped without a registry change, which first happens in finish_marketplace_install.
Result<PreparedInstall> prepare_marketplace_install(const std::string& data_dir, const MarketInstallRequest& request,
                                                    InstallObserver& observer, fs::Filesystem& fs) {
  auto catalog = fetch_catalog(data_dir, true, fs);
  // When the fetch fails, the install goes on with the catalog that load_catalog finds.
  if (!catalog) catalog = load_catalog(data_dir, fs);
  if (!catalog) return std::unexpected(catalog.error());
  // entry and version point into the local catalog, which must stay alive and unchanged until the
  // options below have been filled with copies.
  const auto* entry = find_entry(*catalog, request.id);
  if (!entry) return fail(ErrorCode::unknown_entry, "PLUGIN_NOT_FOUND: " + request.id);
  auto chosen = choose_version(*entry, request.version);
  if (!chosen) return std::unexpected(chosen.error());
  const records::MarketVersion& version = **chosen;
  if (auto ok = check_version(version); !ok) return std::unexpected(ok.error());

  // Created only once a usable version is known, so failures before this point come back as errors
  // without any progress report.
  InstallProgressReporter reporter(request.id, version.version, observer);
  auto file = fetch_package(data_dir, *entry, version, reporter, fs);
  if (!file) {
    reporter.report_failure({}, file.error());
    return std::unexpected(file.error());
  }
  reporter.report_phase(InstallPhase::install);
  install::PluginInstallOptions options;
  options.source = "marketplace";
  options.marketplace = records::PluginMarketplaceMeta{
      "official", version.shasum, entry->publisher_id.value_or("yorl-work"), effective_trust(*entry),
      version.provenance};
  // The checksum and id from the catalog travel with the options, which go to the staging step
  // here and to the commit step later.
  options.expectedShasum = version.shasum;
  options.expectedId = entry->id;
  options.grantedPermissions = request.grantedPermissions;
  options.enable = request.enable;
  options.autoUpdate = request.autoUpdate;
  auto staged = install::stage_package(data_dir, *file, options, fs);
  (void)fs.unlink(*file);
  // By now the cached download has been deleted, whether staging worked or not, so a later try
  // fetches the package again.
  if (!staged) return std::unexpected(staged.error());
  return PreparedInstall{std::move(*staged), std::move(options), std::move(reporter)};
}

// The half that changes the registry state. The enable phase is reported only after the commit
// succeeded, through the same reporter that announced the earlier phases.
Result<records::PluginInstallResult> finish_marketplace_install(PluginRegistryState& state, PreparedInstall& prepared,
                                                               fs::Filesystem& fs) {
  auto result = install::commit_package(state, prepared.staged, prepared.options, fs);
  if (!result) return std::unexpected(result.error());
  prepared.reporter.report_phase(InstallPhase::enable);
  return result;
}

// Runs both halves in one call and holds the state throughout, download included. A failed prepare
// leaves the state unchanged.
Result<records::PluginInstallResult> install_from_marketplace(PluginRegistryState& state,
                                                              const MarketInstallRequest& request,
                                                              InstallObserver& observer, fs::Filesystem& fs) {
  auto prepared = prepare_marketplace_install(state.data_dir, request, observer, fs);
  if (!prepared) return std::unexpected(prepared.error());
  return finish_marketplace_install(state, *prepared, fs);
}

}  // namespace host::plugins::marketplace
