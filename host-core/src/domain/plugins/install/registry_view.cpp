/*
 * Gives the provider code a read-only view of the registry, reduced to ids, enabled flags and
 * contributions.
 */
#include "domain/plugins/install/install.hpp"

namespace host::plugins::install {

std::vector<providers::RegisteredPlugin> RegistryView::plugins() const {
  std::vector<providers::RegisteredPlugin> out;
  for (const auto& e : state_.registry) out.push_back({e.id, e.enabled});
  return out;
}

// Passes on the three outcomes of the free function: error, empty, or found. A manifest without
// contributions still gives an empty object, which a caller can tell from no plug-in at all.
Result<std::optional<nlohmann::json>> RegistryView::find_plugin_manifest(std::string_view plugin_id) const {
  auto manifest = install::find_plugin_manifest(state_, plugin_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return std::optional<nlohmann::json>{};
  nlohmann::json doc = nlohmann::json::object();
  if ((*manifest)->contributes) doc["contributes"] = *(*manifest)->contributes;
  return std::optional<nlohmann::json>(std::move(doc));
}

}  // namespace host::plugins::install
