#pragma once
// The nine sync domains, the support row each has, and the category map that decides which
// of them a device synchronises.
// Constant tables and pure functions: no lock, no I/O.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::domains {

inline constexpr std::array<std::string_view, 9> kSyncDomains{
    "application", "providers", "mcp", "skills", "subagents", "instructions", "plugins", "automation", "memory"};
// The domains and "credentials", which stands for the secrets carried inside entities.
inline constexpr std::array<std::string_view, 10> kCategoryNames{
    "application", "providers", "credentials", "mcp", "skills", "subagents", "instructions", "plugins",
    "automation", "memory"};

using CategoryMap = std::map<std::string, bool>;

// What a domain covers. Constant data kept beside the code that carries it out; operations
// only ask whether a name has a row.
struct DomainSupport {
  std::string_view domain;
  std::span<const std::string_view> synced;
  std::span<const std::string_view> secretParts;
  std::span<const std::string_view> excludedParts;
  std::string_view identity;
  std::span<const std::string_view> mappingNeeds;
  std::string_view mergeUnit;
  std::string_view approvalPolicy;
  std::string_view journal;
};

// Exact, case-sensitive; "credentials", "projects" and every other name give none.
const DomainSupport* domain_support(std::string_view domain);
bool is_sync_domain(std::string_view domain);
bool is_category_name(std::string_view name);

// The eight domains other than "memory" on; "memory" and "credentials" off.
CategoryMap default_categories();
// The defaults overlaid with the settings' known names; "credentials" and "memory" then
// follow includeSecrets and includeMemory whatever the map said.
CategoryMap effective_categories(const records::StoredConfig& settings);
// False for a name that is no domain; a domain the map lacks is selected.
bool domain_selected(const CategoryMap& categories, std::string_view name);

// Entity counts as a whole and per domain text (in byte order); conflicts are always 0.
records::SyncPreview build_sync_preview(const std::vector<records::PortableEntity>& entities,
                                        const CategoryMap& categories);

}  // namespace host::config_sync::domains
