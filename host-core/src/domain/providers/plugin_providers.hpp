#pragma once
// Providers that plug-ins declare under `contributes.providers`: mirrored into provider rows
// owned by the plug-in ("plugin:<plugin>:<entry>"), refreshed on every sync, disabled with
// the plug-in and deleted with it. The registry is reached through a small interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/records/providers.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::plugins::providers {

struct RegisteredPlugin {
  std::string id;
  bool enabled = false;
};

// What the sync needs of the plug-in registry.
class PluginRegistryView {
 public:
  virtual ~PluginRegistryView() = default;
  // Every registered plug-in, in registry order.
  virtual std::vector<RegisteredPlugin> plugins() const = 0;
  // False when a registry file exists but could not be read: then nobody may conclude that
  // a plug-in is gone.
  virtual bool was_read() const = 0;
  // A failure (unreadable or invalid manifest), none (no such plug-in, no package folder, or
  // a manifest of another id), or the validated manifest.
  virtual Result<std::optional<nlohmann::json>> find_plugin_manifest(std::string_view plugin_id) const = 0;
};

struct PluginProviderContribution {
  std::string id;
  std::string name;
  std::string vendorKey;
  std::string apiStyle;
  std::string authKind;
  std::vector<records::ModelBinding> models;
  std::optional<std::string> baseUrl;
  friend bool operator==(const PluginProviderContribution&, const PluginProviderContribution&) = default;
};

bool parse_api_style(std::string_view text);
bool is_valid_auth_kind(std::string_view text);
// The `protocol` column of an API style.
std::string_view protocol_of(std::string_view api_style);

std::optional<PluginProviderContribution> parse_declared_provider(const nlohmann::json& entry);
std::optional<records::ModelBinding> parse_declared_model(const nlohmann::json& entry);
std::vector<std::string> read_thinking_levels(const nlohmann::json& model);
std::vector<std::string> collect_provider_ids(std::string_view plugin_id,
                                              const std::vector<PluginProviderContribution>& providers);

Result<std::optional<std::vector<PluginProviderContribution>>> read_declared_providers(
    const PluginRegistryView& registry, std::string_view plugin_id);
Result<std::int64_t> upsert_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                             const std::string& plugin_id,
                                             const std::vector<PluginProviderContribution>& providers, bool enabled);
Result<std::int64_t> sync_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                           const PluginRegistryView& registry, const std::string& plugin_id,
                                           bool enabled);
// The start-up reconciliation: declarations written plus rows of unregistered plug-ins removed.
Result<std::int64_t> sync_all_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                               const PluginRegistryView& registry);
Result<std::vector<std::string>> list_plugin_provider_ids(db::DbConnection& db, const std::string& plugin_id);
Result<std::int64_t> remove_plugin_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                                             const std::string& plugin_id);
Result<std::int64_t> set_plugin_providers_enabled(db::DbConnection& db, const std::string& plugin_id, bool enabled);

}  // namespace host::plugins::providers
