/*
 * Answers which names are sync domains, which of them are switched on, and how a set of entities
 * divides under that choice. The support table is the authority on domain names: selection asks it
 * first and only then looks at the category map. The map starts from defaults, takes the known
 * names from the settings, and ends with the two separate switches for secrets and memory. The
 * preview applies the same selection to each entity and counts the results.
 */
#include "services/config_sync/domains/domains.hpp"

#include <algorithm>

namespace host::config_sync::domains {
namespace {

using L = std::string_view;

// The table below holds spans over these arrays rather than copies, so they need static lifetime
// and must be declared before it.
constexpr L kAppSynced[] = {"theme", "language", "fontFamily", "fontScale", "thinkingDisplayMode", "enterToSend",
                            "keybindings", "display bindings", "provider/model bindings"};
constexpr L kAppExcluded[] = {"window geometry", "default command shell", "network proxy", "developer mode",
                              "onboarding state", "permission mode"};
constexpr L kAppMapping[] = {"provider ids", "model ids"};
constexpr L kProvSynced[] = {"provider identity", "models", "aliases", "parameters", "ordering", "defaults"};
constexpr L kProvSecret[] = {"portableApiKey"};
constexpr L kProvExcluded[] = {"OAuth sessions", "readiness flags", "catalog caches"};
constexpr L kProvMapping[] = {"model bindings"};
constexpr L kMcpSynced[] = {"scope", "transport", "command", "args", "endpoint", "desired enabled state"};
constexpr L kMcpSecret[] = {"env", "headers"};
constexpr L kMcpExcluded[] = {"device approval", "local path bindings"};
// Shared by the mcp, instructions and memory rows, so an edit here changes all three.
constexpr L kProjectMapping[] = {"project mapping"};
constexpr L kSkillSynced[] = {"metadata", "instructions", "bounded package resources"};
constexpr L kSkillExcluded[] = {"external symlink targets", "execution approval", "dependencies"};
constexpr L kSkillMapping[] = {"project mapping", "package resources"};
constexpr L kSubSynced[] = {"definition", "prompt", "model references", "tool preferences"};
constexpr L kSubExcluded[] = {"global-only ownership", "privileges", "execution approval"};
constexpr L kSubMapping[] = {"provider/model ids"};
constexpr L kInstrSynced[] = {"fixed global file", "registered project-root file", "group text"};
constexpr L kInstrSecret[] = {"instruction content"};
constexpr L kInstrExcluded[] = {"unregistered repository files", "symlink targets"};
constexpr L kPluginSynced[] = {"installation intent", "id/version/source metadata"};
constexpr L kPluginExcluded[] = {"binaries", "plugin database", "permission grants", "activation"};
constexpr L kPluginMapping[] = {"future validated SDK settings only"};
constexpr L kAutoSynced[] = {"task definition", "prompt", "schedule", "references"};
constexpr L kAutoSecret[] = {"credential references"};
constexpr L kAutoExcluded[] = {"execution ownership", "enabled state on new device"};
constexpr L kAutoMapping[] = {"project mapping", "provider/model ids"};
constexpr L kMemSynced[] = {"opt-in app-managed project/group memory"};
constexpr L kMemSecret[] = {"memory content"};
constexpr L kMemExcluded[] = {"category subscription"};

// Values follow the member order of DomainSupport: the third is the secret parts, with {} for
// none, and the fourth the excluded parts. Both have the same type, so swapping them would still
// compile. A new domain needs a row here and a name in kCategoryNames; without the row it is never
// selected, and without the name its setting is ignored.
const DomainSupport kSupport[] = {
    {"application", kAppSynced, {}, kAppExcluded, "application", kAppMapping, "field", "immediate-safe-settings-only",
     "import journal"},
    {"providers", kProvSynced, kProvSecret, kProvExcluded, "user-owned provider id", kProvMapping, "provider aggregate",
     "review when credential-bearing or destination changes", "database plus secret-store journal"},
    {"mcp", kMcpSynced, kMcpSecret, kMcpExcluded, "scope plus user-owned MCP id", kProjectMapping, "one definition",
     "approval required before discovery", "capability write journal"},
    {"skills", kSkillSynced, {}, kSkillExcluded, "scope plus skill id", kSkillMapping, "one package",
     "approval required before discovery", "bounded package write journal"},
    {"subagents", kSubSynced, {}, kSubExcluded, "global subagent id", kSubMapping, "one definition",
     "approval required before discovery", "capability write journal"},
    {"instructions", kInstrSynced, kInstrSecret, kInstrExcluded, "scope plus project/group identity", kProjectMapping,
     "one file or group text", "approval required before write", "atomic file replacement journal"},
    {"plugins", kPluginSynced, {}, kPluginExcluded, "plugin id", kPluginMapping, "one installation intent",
     "explicit installation and activation", "overlay journal"},
    {"automation", kAutoSynced, kAutoSecret, kAutoExcluded, "automation id", kAutoMapping, "one task",
     "approval plus local execution ownership", "database import journal"},
    {"memory", kMemSynced, kMemSecret, kMemExcluded, "project/group identity", kProjectMapping, "one memory unit",
     "mapping and approval required", "database import journal"},
};

// Keeps the list sorted by category and adds a missing one in place: with "mcp" and "providers"
// present, "memory" goes between them. The reference is good only until the next call, because an
// insertion can move the elements.
records::CategoryPreview& counts_for(std::vector<records::CategoryPreview>& list, const std::string& domain) {
  auto at = std::lower_bound(list.begin(), list.end(), domain,
                             [](const records::CategoryPreview& c, const std::string& d) { return c.category < d; });
  if (at == list.end() || at->category != domain) at = list.insert(at, records::CategoryPreview{domain});
  return *at;
}

}  // namespace

// The pointer leads into the constant table, so the caller neither frees it nor has to watch its
// lifetime.
const DomainSupport* domain_support(std::string_view domain) {
  for (const auto& row : kSupport)
    if (row.domain == domain) return &row;
  return nullptr;
}

bool is_sync_domain(std::string_view domain) { return domain_support(domain) != nullptr; }

// Wider than is_sync_domain by one name: "credentials" is a category but has no support row.
bool is_category_name(std::string_view name) {
  return std::find(kCategoryNames.begin(), kCategoryNames.end(), name) != kCategoryNames.end();
}

CategoryMap default_categories() {
  CategoryMap out;
  for (auto name : kCategoryNames) out[std::string(name)] = name != "credentials" && name != "memory";
  return out;
}

CategoryMap effective_categories(const records::StoredConfig& settings) {
  CategoryMap out = default_categories();
  for (const auto& [name, on] : settings.categories)
    if (is_category_name(name)) out[name] = on;
  // These two lines must follow the loop, or a map entry could override the switches. With
  // {"memory": true, "mcp": false, "other": true} and includeMemory false, the result has memory
  // off, mcp off and no "other".
  out["credentials"] = settings.includeSecrets;
  out["memory"] = settings.includeMemory;
  return out;
}

// The domain test comes first, so "credentials" gives false even when the map has it on.
bool domain_selected(const CategoryMap& categories, std::string_view name) {
  if (!is_sync_domain(name)) return false;
  auto it = categories.find(std::string(name));
  // A missing name counts as on. Maps from default_categories and effective_categories hold every
  // domain, so this matters only for maps built elsewhere.
  return it == categories.end() || it->second;
}

// Each entity counts as either supported or excluded, while the other counts are independent of
// that. A selected mcp entity that bears secrets and needs approval, plus an unselected memory
// entity that needs mapping, give one each for supported, excluded, secretBearing, mappingRequired
// and pendingActivation.
records::SyncPreview build_sync_preview(const std::vector<records::PortableEntity>& entities,
                                        const CategoryMap& categories) {
  records::SyncPreview out;
  for (const auto& e : entities) {
    // Fetched anew for each entity, since a new category may have moved the rows. An unknown
    // domain also gets a row and counts as excluded.
    auto& per = counts_for(out.categories, e.domain);
    if (domain_selected(categories, e.domain)) {
      ++out.supported;
      ++per.supported;
    } else {
      ++out.excluded;
      ++per.excluded;
    }
    if (e.secretBearing) {
      ++out.secretBearing;
      ++per.secretBearing;
    }
    if (e.mappingRequired) {
      ++out.mappingRequired;
      ++per.mappingRequired;
    }
    // Kept only as a total; the rows per category get no such count here.
    if (e.requiresApproval) ++out.pendingActivation;
  }
  return out;
}

}  // namespace host::config_sync::domains
