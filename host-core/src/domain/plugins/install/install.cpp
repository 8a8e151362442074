/*
 * Installs a plug-in package in two phases joined by a StagedPackage. stage_package copies or
 * extracts the package into a staging folder, loads its manifest and checks id and grants, without
 * touching the registry. commit_package then backs up a differing version, exchanges the install
 * folder through Swap and registers the new summary. If a step after the exchange fails, the old
 * folder and the in-memory registry are put back. The staged tree is moved out during the commit,
 * so the StagedPackage has to live until then.
 */
#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/ids.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::install {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Stages the package (a folder copy or an extracted archive) and answers its root.
Result<std::string> stage_files(fs::Filesystem& fs, const std::string& path, const std::string& staging,
                                const PluginInstallOptions& options) {
  // A folder is walked and copied instead of being used in place, so later steps work on the
  // staged copy and its root is known without a search.
  if (fs.stat(path).is_dir) {
    const std::string content = staging + "/content";
    if (auto ok = fs::create_dirs(fs, content); !ok) return std::unexpected(ok.error());
    std::uint64_t files = 0, bytes = 0;
    if (auto ok = package::walk_package_dir(fs, path, content, files, bytes); !ok) return std::unexpected(ok.error());
    return content;
  }
  auto bytes = read_package_file(fs, path);
  if (!bytes) {
    // An error that already says the package is invalid passes unchanged; others gain the path
    // that was being read.
    if (bytes.error().code == ErrorCode::plugin_invalid) return std::unexpected(bytes.error());
    return std::unexpected(std::move(bytes.error()).context("read package " + path));
  }
  // The read stops at most one byte past the limit, so a size above the limit is enough to tell
  // that the file is too big.
  if (bytes->size() > package::kMaxPackageBytes) return std::unexpected(package::invalid("package exceeds 50MB limit"));
  // The digest covers the archive's raw bytes and is compared before extraction, so a mismatch
  // leaves nothing unpacked. Hex digits match in either case.
  if (options.expectedShasum) {
    const std::string digest = sha256_hex(*bytes);
    if (!base::ascii_iequal(*options.expectedShasum, digest))
      return fail(ErrorCode::plugin_integrity, "PLUGIN_INTEGRITY: checksum mismatch");
  }
  const std::string extract = staging + "/extract";
  if (auto ok = fs::create_dirs(fs, extract); !ok) return std::unexpected(ok.error());
  if (auto ok = package::extract_package_zip(fs, *bytes, extract); !ok) return std::unexpected(ok.error());
  return package::find_package_root(fs, extract);
}

// Merges the new manifest with what the replaced entry should carry over: scope and first install
// time survive, and marketplace data survives unless the options bring their own. Permissions do
// not carry over; they come from the options, or from the manifest when no grants were given.
PluginSummary build_summary(const PluginRegistryState& state, const PluginManifest& m, const PluginSummary* replaced,
                            const PluginInstallOptions& options, const std::string& install_dir,
                            const std::string& now) {
  PluginSummary s;
  s.i18n = m.i18n;
  s.id = m.id;
  s.name = m.name;
  s.version = m.version;
  s.enabled = options.enable;
  if (replaced) s.scope = replaced->scope;
  s.source = options.source;
  s.bundled = state.builtin_ids.contains(m.id);
  s.status = options.enable ? "ready" : "disabled";
  s.permissions = options.grantedPermissions ? *options.grantedPermissions : m.permissions;
  s.capabilities = validation::summarize_contributions(m);
  s.settings = manifest_setting_definitions(m.contributes);
  s.path = install_dir;
  s.description = m.description;
  s.author = m.author;
  s.installedAt = replaced && replaced->installedAt ? *replaced->installedAt : now;
  s.updatedAt = now;
  s.marketplace = options.marketplace ? options.marketplace : (replaced ? replaced->marketplace : std::nullopt);
  s.ui = m.ui;
  s.fs = m.fs;
  // An earlier opt-in is sticky: reinstalling with autoUpdate false keeps it on if the replaced
  // entry had it on.
  s.autoUpdate = options.autoUpdate || (replaced && replaced->autoUpdate.value_or(false));
  return s;
}

// The old install folder is set aside while the new one moves in, and comes back when
// anything fails before the registry is saved.
struct Swap {
  // The two state fields record how far the exchange got, so restore() undoes just the steps that
  // happened and does nothing when none did.
  fs::Filesystem& fs;
  std::string install_dir;
  std::string aside;  // empty when there was no old folder
  bool swapped_in = false;

  void restore() {
    // The new folder has to go first, because the old one returns to that same path. Errors are
    // dropped, since the caller is already reporting the failure that led here.
    if (swapped_in) (void)fs.remove_tree(install_dir);
    if (!aside.empty()) (void)fs.rename(aside, install_dir);
  }
};

// Moves the staged tree beside the install folder first, under a name such as
// ".acme.incoming-<uuid>", so that the last step is a plain rename within one parent. Until the
// old folder is renamed away, a failure leaves the current install untouched.
Status swap_in(Swap& swap, const std::string& root, const std::string& safe) {
  fs::Filesystem& fs = swap.fs;
  const std::string parent = fs::parent_of(swap.install_dir);
  if (auto ok = fs::create_dirs(fs, parent); !ok) return ok;
  const std::string incoming = parent + "/." + safe + ".incoming-" + base::new_random_uuid();
  // The staged tree is private, checked and free of links: it moves in whole.
  if (auto ok = package::move_package_dir(fs, root, incoming); !ok) {
    (void)fs.remove_tree(incoming);
    return ok;
  }
  if (fs.stat(swap.install_dir, false).exists) {
    const std::string aside = parent + "/." + safe + ".old-" + base::new_random_uuid();
    if (auto ok = fs.rename(swap.install_dir, aside); !ok) {
      (void)fs.remove_tree(incoming);
      return ok;
    }
    // Recorded only after the rename worked; otherwise restore() would try to bring back a folder
    // that had never left.
    swap.aside = aside;
  }
  if (auto ok = fs.rename(incoming, swap.install_dir); !ok) {
    (void)fs.remove_tree(incoming);
    swap.restore();
    return ok;
  }
  // Still false if the rename above failed, so restore() there only returns the old folder.
  swap.swapped_in = true;
  return {};
}

}  // namespace

Result<std::string> read_package_file(fs::Filesystem& fs, const std::string& path) {
  return package::read_regular_file(fs, path);
}

// Runs on success and failure alike. An empty staging_ marks an object whose folder now belongs to
// another one.
StagedPackage::~StagedPackage() {
  if (fs_ && !staging_.empty()) (void)fs_->remove_tree(staging_);
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : manifest(std::move(other.manifest)), fs_(other.fs_), staging_(std::move(other.staging_)),
      root_(std::move(other.root_)) {
  // A moved-from string may keep its text, so it is cleared explicitly; otherwise both objects
  // would delete the folder, the first while the second still uses it.
  other.staging_.clear();
}

Result<StagedPackage> stage_package(const std::string& data_dir, const std::string& path,
                                    const PluginInstallOptions& options, fs::Filesystem& fs) {
  if (!fs.stat(path).exists) return std::unexpected(package::invalid("package path missing"));
  // The owner exists before its folder does, so each early return below removes whatever was
  // staged by then.
  StagedPackage staged(fs, data_dir + "/plugins/cache/download/stage-" + base::new_random_uuid());
  if (auto ok = fs::create_dirs(fs, staged.staging_); !ok) return std::unexpected(ok.error());
  auto root = stage_files(fs, path, staged.staging_, options);
  if (!root) return std::unexpected(root.error());
  staged.root_ = std::move(*root);
  auto manifest = load_manifest(staged.root_, fs);
  if (!manifest) return std::unexpected(manifest.error());
  // A catalog entry must not replace another plug-in (a built-in one included).
  if (options.expectedId && manifest->id != *options.expectedId)
    return fail(ErrorCode::plugin_integrity,
                "PLUGIN_INTEGRITY: package id " + manifest->id + " does not match " + *options.expectedId);
  if (auto ok = check_folder_id(manifest->id); !ok) return std::unexpected(ok.error());
  // Without explicit grants the manifest's own list stands in and the loop always passes. With
  // grants, every requested permission must be among them: a manifest asking for "a" and "b" with
  // only "a" granted is refused for "b". Extra grants do no harm here.
  const auto& granted = options.grantedPermissions ? *options.grantedPermissions : manifest->permissions;
  for (const auto& p : manifest->permissions)
    if (!contains(granted, p))
      return fail(ErrorCode::plugin_permission_denied, "PLUGIN_PERMISSION_DENIED: missing grant for " + p);
  staged.manifest = std::move(*manifest);
  return staged;
}

// The staging folder is removed when `staged` goes out of scope, after the commit has moved the
// tree out or failed.
Result<records::PluginInstallResult> install_from_package_path(PluginRegistryState& state, const std::string& path,
                                                              const PluginInstallOptions& options, fs::Filesystem& fs) {
  auto staged = stage_package(state.data_dir, path, options, fs);
  if (!staged) return std::unexpected(staged.error());
  return commit_package(state, *staged, options, fs);
}

Result<records::PluginInstallResult> commit_package(PluginRegistryState& state, StagedPackage& staged,
                                                   const PluginInstallOptions& options, fs::Filesystem& fs) {
  const PluginManifest* manifest = &staged.manifest;
  // Before anything of another plug-in's folders is touched.
  if (auto ok = check_folder_owner(state, manifest->id); !ok) return std::unexpected(ok.error());
  // A localized copy rather than a pointer into the registry, so it stays valid while
  // register_plugin changes the state.
  std::optional<PluginSummary> replaced;
  for (const auto& e : state.registry)
    if (e.id == manifest->id) {
      replaced = localize_summary(e, state.locale);
      break;
    }
  records::PluginInstallResult result;
  // Any differing version counts, a lower one too: 2.0 over 1.9 and 1.9 over 2.0 both set it.
  // Reinstalling the same version does not, and so makes no backup.
  result.upgraded = replaced && replaced->version != manifest->version;
  // Lists what the plug-in asks for beyond the replaced entry's permissions: "a" and "b" over an
  // entry holding "a" gives "b". A first install lists them all.
  for (const auto& p : manifest->permissions)
    if (!replaced || !contains(replaced->permissions, p)) result.permissionDiff.push_back(p);
  const std::string now = now_text();

  const std::string safe = safe_dir_name(manifest->id);
  if (result.upgraded && replaced->path) {
    const std::string version = safe_dir_name(replaced->version);
    // Dots survive safe_dir_name, so a version of ".." would turn the backup path into its parent,
    // which is then deleted. An empty or all-dots version therefore gets no backup.
    if (version.find_first_not_of('.') != std::string::npos) {
      const std::string backup = state.data_dir + "/plugins/cache/backup/" + safe + "/" + version;
      (void)fs.remove_tree(backup);
      if (fs.stat(*replaced->path).exists)
        if (auto ok = package::copy_package_dir(fs, *replaced->path, backup); !ok) return std::unexpected(ok.error());
    }
  }

  // Both paths are resolved before the swap, so a refused id leaves the installed folder as it
  // was.
  auto install_dir = plugin_install_dir(state.data_dir, manifest->id);
  auto data_dir = plugin_data_dir(state.data_dir, manifest->id);
  if (!install_dir) return std::unexpected(install_dir.error());
  if (!data_dir) return std::unexpected(data_dir.error());
  // From here until the registry is saved, a failing step has to call restore() itself; Swap has
  // no destructor that would do it.
  Swap swap{fs, *install_dir, {}};
  if (auto ok = swap_in(swap, staged.root_, safe); !ok) return std::unexpected(ok.error());
  if (auto ok = fs::create_dirs(fs, *data_dir); !ok) {
    swap.restore();
    return std::unexpected(ok.error());
  }
  auto summary = build_summary(state, *manifest, replaced ? &*replaced : nullptr, options, *install_dir, now);
  // Snapshots for undoing register_plugin, which may have changed both in memory before it failed.
  const auto registry_before = state.registry;
  const auto removed_before = state.removed_builtins;
  auto shown = register_plugin(state, std::move(summary), fs);
  if (!shown) {
    swap.restore();
    state.registry = registry_before;
    // The removed list has a file of its own, so it is written again only if registering altered
    // it. The result is ignored because the registration error is the one to report.
    if (state.removed_builtins != removed_before) {
      state.removed_builtins = removed_before;
      (void)save_builtin_removed(state, fs);
    }
    return std::unexpected(shown.error());
  }
  // The old folder is given up only now that the registration has succeeded; before this point it
  // is the way back.
  if (!swap.aside.empty()) (void)fs.remove_tree(swap.aside);
  result.plugin = std::move(*shown);
  return result;
}

}  // namespace host::plugins::install
