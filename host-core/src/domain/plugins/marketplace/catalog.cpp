/*
 * Provides the bundled marketplace catalog used when no catalog can be fetched, together with its
 * sample packages. fallback_catalog describes two sample plug-ins and computes size and checksum
 * from the real archives, so the entries match the files. ensure_sample_packages writes those
 * archives where the catalog's URLs point, and seed_fallback_catalog does the whole sequence at
 * start-up. New files go through place_new_file, which does not overwrite an existing one.
 */
#include "core/fs/temporary.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "core/records/pretty_text.hpp"

namespace host::plugins::marketplace {
namespace {

// One fixed time for the catalog and its versions, so building the catalog twice gives the same
// result.
constexpr std::string_view kPublished = "2026-07-28T00:00:00Z";

// The id and version must name a known sample, because both sample lookups are dereferenced
// unchecked.
records::MarketVersion sample_version(const std::string& packages, const std::string& id, const std::string& version,
                                      std::string changelog) {
  const std::string archive = *sample_package_archive(id, version);
  auto manifest = install::read_manifest_json(*sample_manifest(id, version));
  records::MarketVersion v;
  v.version = version;
  v.publishedAt = std::string(kPublished);
  v.changelog = std::move(changelog);
  v.minKivDesktop = ">=0.2.0";
  // Size and checksum come from the same archive that ensure_sample_packages writes, so
  // verify_package accepts the file at install time.
  v.shasum = install::sha256_hex(archive);
  v.url = "file://" + packages + "/" + id + "-" + version + ".kivplug";
  v.sizeBytes = archive.size();
  if (manifest) v.permissions = manifest->permissions;
  return v;
}

}  // namespace

records::MarketCatalogFile fallback_catalog(const std::string& data_dir) {
  const std::string packages = data_dir + "/plugins/market/packages";
  records::MarketCatalogFile catalog;
  catalog.schema_version = 1;
  catalog.provider_id = "official";
  catalog.name = "yorl-work Official Plugins (bundled fallback)";
  catalog.homepage = "https://github.com/yorl-work/plugins";
  catalog.updated_at = std::string(kPublished);

  records::MarketCatalogEntry hello;
  hello.id = "demo.hello";
  hello.name = "Hello";
  hello.description = "Official sample plugin with panel, command, and echo tool.";
  hello.author = "yorl-work";
  hello.categories = {"demo", "official"};
  hello.verified = true;
  hello.downloads = 1280;
  hello.homepage = "https://gitlab.com/yorl-work/yorl-work";
  hello.repository = hello.homepage;
  hello.readme_markdown = "# Hello\n\nOfficial demo plugin used by the local marketplace provider.";
  hello.safety_notes = "Low risk demo. Registers one agent tool and one panel.";
  hello.i18n = std::map<std::string, records::PluginDisplayI18n>{};
  hello.docs = std::map<std::string, records::MarketEntryDocs>{};
  hello.versions = {sample_version(packages, "demo.hello", "0.2.0", "Marketplace package with isolated panel bridge.")};

  records::MarketCatalogEntry notes;
  notes.id = "demo.workspace-notes";
  notes.name = "Workspace Notes";
  notes.description = "Read/write a note file in the current workspace and fetch optional snippets.";
  notes.author = "yorl-work";
  notes.categories = {"productivity", "official"};
  notes.verified = true;
  notes.downloads = 420;
  notes.readme_markdown = "# Workspace Notes\n\nDemonstrates high-risk plugin capabilities with explicit grants.";
  notes.safety_notes = "Requests workspace write and network access. Review permissions before install.";
  notes.i18n = std::map<std::string, records::PluginDisplayI18n>{};
  notes.docs = std::map<std::string, records::MarketEntryDocs>{};
  notes.versions = {sample_version(packages, "demo.workspace-notes", "0.1.0", "Initial marketplace release.")};

  catalog.plugins = {std::move(hello), std::move(notes)};
  return catalog;
}

namespace {

// Writes a whole file under `path` unless something already has that name: through a private
// temporary that takes the name by a second link, so writers running at once (the start-up
// seed and a request) never meet in one temporary, and none replaces what another placed.
Status place_new_file(fs::Filesystem& fs, const std::string& path, std::string_view bytes) {
  auto file = fs::create_temporary(fs, path);
  if (!file) return std::unexpected(file.error());
  const std::string& tmp = file->path;
  // Each step runs only if the one before succeeded. The sync comes before the link, so the final
  // name does not appear before the bytes have been flushed.
  Status written = file->file->append(bytes);
  if (written) written = file->file->sync();
  if (written) written = file->file->close();
  // A link fails when the name is taken, and that counts as success as long as something is there.
  // Success therefore means that the file exists, not that it holds these bytes. The temporary can
  // go in either case, since the second link keeps the content.
  if (written && !fs.link(tmp, path) && !fs.stat(path, false).exists) written = fail("place " + path);
  (void)fs.unlink(tmp);
  // Flushes the new directory entry. A failure here is ignored because the file is already in
  // place.
  if (written) (void)fs.sync_dir(fs::parent_of(path));
  return written;
}

}  // namespace

std::string write_catalog_file_json(const records::MarketCatalogFile& catalog) { return records::pretty_text(catalog); }

// Can be run again at any time: packages already on disk are left alone, and URLs with another
// scheme are skipped. The first folder or write failure ends the run, and packages placed before
// it stay.
Status ensure_sample_packages(const records::MarketCatalogFile& catalog, fs::Filesystem& fs) {
  for (const auto& entry : catalog.plugins)
    for (const auto& version : entry.versions) {
      if (!version.url.starts_with("file://")) continue;
      const std::string path = version.url.substr(7);
      if (auto ok = fs::create_dirs(fs, fs::parent_of(path)); !ok) return ok;
      if (fs.stat(path, false).exists) continue;
      auto archive = sample_package_archive(entry.id, version.version);
      // An entry that is not one of the samples has no archive to write and is passed over without
      // an error.
      if (!archive) continue;
      if (auto ok = place_new_file(fs, path, *archive); !ok) return ok;
    }
  return {};
}

// Tries a real fetch first and seeds only when that fails. Nothing is reported to the caller: a
// failed step just ends the seeding.
void seed_fallback_catalog(const std::string& data_dir, std::stop_token stop, fs::Filesystem& fs) {
  // A fetch cut short by a stop request also looks like a failure, so the second test keeps a
  // shutdown from writing the fallback.
  if (fetch_catalog(data_dir, false, fs, stop) || stop.stop_requested()) return;
  const std::string market = data_dir + "/plugins/market";
  if (!fs::create_dirs(fs, market)) return;
  auto catalog = fallback_catalog(data_dir);
  // The packages first, so the catalog never names a sample that is not there yet.
  if (!ensure_sample_packages(catalog, fs)) return;
  // Never over a catalog that a request fetched meanwhile.
  (void)place_new_file(fs, market + "/catalog.json", write_catalog_file_json(catalog));
}

}  // namespace host::plugins::marketplace
