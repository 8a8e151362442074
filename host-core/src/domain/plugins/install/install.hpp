#pragma once
// The plug-in registry and everything that changes it: the folder tree under plugins/, the
// registry files and their replace protocol, manifest loading, the start-up pass, installs
// from a package or folder, development loads and the management operations. Callers hold
// the HostState lock around every operation.
// It owns plugins/ in the data folder and the in-memory PluginRegistryState; every registry
// file is rewritten through a temporary and a rename, with the old one kept as .bak. Downloads
// (download.hpp) run before the lock is taken; the operations here never wait on the network.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/thread_safety.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "domain/providers/plugin_providers.hpp"
#include "core/records/plugins.hpp"

namespace host::plugins::install {

using records::PluginManifest;
using records::PluginSummary;

struct PluginRegistryState {
  std::string data_dir;
  std::vector<PluginSummary> registry;
  std::string locale = "en";
  std::set<std::string> builtin_ids;
  std::set<std::string> removed_builtins;
  // False when a registry file existed but neither it nor its backup could be read.
  bool registry_read = true;
};

// ---- folders ----
// Letters, digits, "-" and "." stay; every other character becomes one "_".
std::string safe_dir_name(std::string_view id);
// Refuses an id whose safe form is empty or only dots (it would name a folder's parent), or
// that an install's temporary folder name could match.
Status check_folder_id(std::string_view id);
// The markers of the temporary folders beside an install folder.
inline constexpr std::string_view kIncomingMarker = ".incoming-";
inline constexpr std::string_view kOldMarker = ".old-";
// A UUID in its 36-character lower-case hyphenated form.
bool is_uuid_text(std::string_view text);
// `name` is exactly "." + something + `marker` + a lower-case UUID.
bool is_temporary_shape(std::string_view name, std::string_view marker);
// Ids that differ only in characters the safe form replaces would share one set of folders:
// refuses `id` while another registered id has its safe form.
Status check_folder_owner(const PluginRegistryState& state, std::string_view id);
Result<std::string> plugin_install_dir(const std::string& data_dir, std::string_view id);
Result<std::string> plugin_data_dir(const std::string& data_dir, std::string_view id);
// Now as RFC 3339 with "+00:00".
std::string now_text();

// ---- manifests ----
Result<PluginManifest> read_manifest_json(std::string_view text);
Result<PluginManifest> load_manifest(const std::string& folder, fs::Filesystem& fs = fs::real());
Result<std::optional<PluginManifest>> find_plugin_manifest(const PluginRegistryState& state, std::string_view id,
                                                           fs::Filesystem& fs = fs::real());
std::optional<records::PluginSettingDefinition> setting_definition_from_manifest(const nlohmann::json& value);
std::vector<records::PluginSettingDefinition> manifest_setting_definitions(const std::optional<nlohmann::json>& contributes);

// ---- the registry ----
PluginSummary localize_summary(const PluginSummary& summary, std::string_view locale);
Status save_registry(const PluginRegistryState& state, fs::Filesystem& fs = fs::real());
Status save_builtin_removed(const PluginRegistryState& state, fs::Filesystem& fs = fs::real());
Result<PluginSummary> register_plugin(PluginRegistryState& state, PluginSummary summary, fs::Filesystem& fs = fs::real());
bool retain_builtin_entry(PluginSummary& entry, const std::set<std::string>& builtin_ids,
                          const std::set<std::string>& removed, const std::string& data_folder, fs::Filesystem& fs);
void prune_stale_builtins(PluginRegistryState& state, const std::vector<PluginSummary>& builtins,
                          fs::Filesystem& fs = fs::real());
Result<std::vector<PluginSummary>> read_registry_json(std::string_view text);
std::string write_registry_text(const std::vector<PluginSummary>& registry);

// The start-up pass; never fails. `seed_market` runs when plugins/market/catalog.json is
// missing (the marketplace writes its catalog there).
using MarketSeeder = std::function<void(const std::string& data_dir)>;
PluginRegistryState init_plugins(const std::string& data_dir, const MarketSeeder& seed_market = {},
                                 fs::Filesystem& fs = fs::real());

// ---- installs ----
struct PluginInstallOptions {
  std::string source = "installed";
  std::optional<records::PluginMarketplaceMeta> marketplace;
  std::optional<std::string> expectedShasum;
  std::optional<std::string> expectedId;  // the manifest must name exactly this id
  std::optional<std::vector<std::string>> grantedPermissions;
  bool enable = true;
  bool autoUpdate = false;
};
// A package copied or extracted into a private staging folder under plugins/cache/download,
// its manifest loaded and its grants checked; the staging folder goes with it.
class StagedPackage {
 public:
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();
  PluginManifest manifest;

 private:
  friend Result<StagedPackage> stage_package(const std::string&, const std::string&, const PluginInstallOptions&,
                                             fs::Filesystem&) EXCLUDES(host_state_lock);
  friend Result<records::PluginInstallResult> commit_package(PluginRegistryState&, StagedPackage&,
                                                             const PluginInstallOptions&, fs::Filesystem&);
  StagedPackage(fs::Filesystem& fs, std::string staging) : fs_(&fs), staging_(std::move(staging)) {}
  fs::Filesystem* fs_;
  std::string staging_;
  std::string root_;
};
// Everything of an install that reads the package: it touches only its staging folder, so
// it runs without the HostState lock.
Result<StagedPackage> stage_package(const std::string& data_dir, const std::string& path,
                                    const PluginInstallOptions& options, fs::Filesystem& fs = fs::real())
    EXCLUDES(host_state_lock);
// The rest, with the lock held: backup, swap into the install folder, registry.
Result<records::PluginInstallResult> commit_package(PluginRegistryState& state, StagedPackage& staged,
                                                   const PluginInstallOptions& options,
                                                   fs::Filesystem& fs = fs::real());
// Both in one go.
Result<records::PluginInstallResult> install_from_package_path(PluginRegistryState& state, const std::string& path,
                                                              const PluginInstallOptions& options,
                                                              fs::Filesystem& fs = fs::real());
// A package file's bytes (a regular file only), read to at most one byte past the package
// limit: enough to refuse a file that is too big without reading a huge one whole.
Result<std::string> read_package_file(fs::Filesystem& fs, const std::string& path);
using base::sha256_hex;

// ---- management ----
void set_plugin_locale(PluginRegistryState& state, std::string_view locale);
using Changed = Result<std::optional<PluginSummary>>;
Changed set_plugin_enabled(PluginRegistryState& state, std::string_view id, bool enabled);
Changed set_auto_update(PluginRegistryState& state, std::string_view id, bool value);
Changed grant_permissions(PluginRegistryState& state, std::string_view id, const std::vector<std::string>& permissions);
Changed revoke_permissions(PluginRegistryState& state, std::string_view id, const std::vector<std::string>& permissions);
Changed set_plugin_scope(PluginRegistryState& state, std::string_view id, const records::ActivationScope& scope);
Result<bool> uninstall_plugin(PluginRegistryState& state, std::string_view id, fs::Filesystem& fs = fs::real());
Result<PluginSummary> load_dev_plugin(PluginRegistryState& state, const std::string& folder,
                                      fs::Filesystem& fs = fs::real());
// Every summary in registry order, localized for the current locale.
std::vector<PluginSummary> list_plugins(const PluginRegistryState& state);

// The registry as the provider sync sees it.
class RegistryView : public providers::PluginRegistryView {
 public:
  explicit RegistryView(const PluginRegistryState& state) : state_(state) {}
  std::vector<providers::RegisteredPlugin> plugins() const override;
  bool was_read() const override { return state_.registry_read; }
  Result<std::optional<nlohmann::json>> find_plugin_manifest(std::string_view plugin_id) const override;

 private:
  const PluginRegistryState& state_;
};

}  // namespace host::plugins::install
