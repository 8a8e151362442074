#pragma once
// Entities are identified by (domain, entityId), ordered by that pair in byte order, and hold
// the same state when their deleted flags and digests agree. Conflict copies end in ":local"
// or ":remote".
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine {

using EntityKey = std::pair<std::string, std::string>;

inline EntityKey key_of(const records::PortableEntity& e) { return {e.domain, e.entityId}; }

inline bool same_state(const records::PortableEntity& a, const records::PortableEntity& b) {
  return a.deleted == b.deleted && a.digest == b.digest;
}

inline void sort_by_key(std::vector<records::PortableEntity>& entities) {
  std::stable_sort(entities.begin(), entities.end(),
                   [](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
}

// By key; a key listed twice counts with its later entry.
inline std::map<EntityKey, const records::PortableEntity*> index_entities(const records::RevisionManifest* m) {
  std::map<EntityKey, const records::PortableEntity*> out;
  if (m)
    for (const auto& e : m->entities) out[key_of(e)] = &e;
  return out;
}

inline constexpr std::string_view kLocalSuffix = ":local";
inline constexpr std::string_view kRemoteSuffix = ":remote";

// The id without a final ":local" (tested first) or ":remote"; none when it has neither.
std::optional<std::string> strip_conflict_side_suffix(std::string_view entity_id);
// The entity's key with its id passed through the same removal.
EntityKey split_conflict_key(const records::PortableEntity& entity);

}  // namespace host::config_sync::engine
