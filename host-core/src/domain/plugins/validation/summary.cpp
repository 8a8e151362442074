/*
 * Turns a manifest into capability labels: panel and renderer first, then the contribution lists
 * that hold something, then the bus. It cannot refuse a manifest; a section with the wrong JSON
 * type just adds no label.
 */
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {

std::vector<std::string> summarize_contributions(const records::PluginManifest& manifest) {
  std::vector<std::string> out;
  if (manifest.ui && manifest.ui->panel) out.push_back("panel");
  if (manifest.renderer) out.push_back("rendererUi");
  if (!manifest.contributes || !manifest.contributes->is_object()) return out;
  const Json& contributes = *manifest.contributes;
  // Left is the manifest key, right the label reported, and they can differ: `agentTools` comes
  // out as "tools". Row order is output order.
  static constexpr std::pair<const char*, const char*> kLists[] = {
      {"commands", "commands"},       {"views", "views"},         {"agentExtensions", "agentExtension"},
      {"composerTransforms", "composerTransform"}, {"providers", "providers"}, {"agentTools", "tools"},
      {"skills", "skills"},           {"themes", "themes"},       {"mcpServers", "mcp"},
      {"services", "services"},
  };
  for (const auto& [name, capability] : kLists)
    if (const Json* list = member(contributes, name); list && list->is_array() && !list->empty())
      out.push_back(capability);
  if (const Json* bus = member(contributes, "bus"); bus && bus->is_object()) {
    auto non_empty = [&](const char* name) {
      const Json* list = member(*bus, name);
      return list && list->is_array() && !list->empty();
    };
    // One label covers both directions, so an empty `publish` beside a filled `subscribe` still
    // reports the bus once.
    if (non_empty("publish") || non_empty("subscribe")) out.push_back("bus");
  }
  return out;
}

}  // namespace host::plugins::validation
