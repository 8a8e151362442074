/*
 * Follows a conflict from the user's choice to its replay. After an apply, the approved copy is
 * stored in the settings with the digests of both copies; later, a revision holding the same pair
 * gets the chosen copy back under the plain id. The overlay builds a manifest that takes only
 * selected keys from a target.
 */
#include "services/config_sync/engine/resolutions.hpp"

#include <map>

#include "services/config_sync/domains/digest.hpp"

namespace host::config_sync::engine {
namespace {

// The pointer leads into the list and is no longer valid once the list is changed.
const records::PortableEntity* find_entity(const std::vector<records::PortableEntity>& list, const std::string& domain,
                                           const std::string& id) {
  for (const auto& e : list)
    if (e.domain == domain && e.entityId == id) return &e;
  return nullptr;
}

}  // namespace

void record_resolved_conflicts(records::StoredConfig& settings, const records::PendingBundle& bundle,
                               const std::set<EntityKey>& written) {
  for (const auto& approval : bundle.approvals) {
    const auto& e = approval.entity;
    // An approval counts only when its entity was also written, so a choice that did not reach
    // this installation is not recorded.
    if (!approval.approved || !written.contains(key_of(e))) continue;
    auto plain = strip_conflict_side_suffix(e.entityId);
    if (!plain) continue;
    const auto& entities = bundle.manifest.entities;
    const auto* local = find_entity(entities, e.domain, *plain + std::string(kLocalSuffix));
    const auto* remote = find_entity(entities, e.domain, *plain + std::string(kRemoteSuffix));
    // Both copies must be in the bundle's manifest, because a resolution is recognised later by
    // the two digests together.
    if (!local || !remote) continue;
    // One resolution is kept per entity; a newer choice replaces the older one.
    std::erase_if(settings.resolvedConflicts,
                  [&](const auto& r) { return r.domain == e.domain && r.entityId == *plain; });
    settings.resolvedConflicts.push_back(
        {e.domain, *plain, local->digest, remote->digest, e.entityId.ends_with(kLocalSuffix)});
  }
}

void drop_conflict_copies(std::vector<records::PortableEntity>& entities, const records::ConflictResolution& r) {
  const std::string local = r.entityId + std::string(kLocalSuffix);
  const std::string remote = r.entityId + std::string(kRemoteSuffix);
  std::erase_if(entities,
                [&](const auto& e) { return e.domain == r.domain && (e.entityId == local || e.entityId == remote); });
}

bool apply_conflict_resolutions(const std::vector<records::ConflictResolution>& resolutions,
                                records::RevisionManifest& revision) {
  bool changed = false;
  auto& entities = revision.entities;
  for (const auto& r : resolutions) {
    // A plain entity under this id means there is nothing left to settle, and adding the chosen
    // copy would list the key twice.
    if (find_entity(entities, r.domain, r.entityId)) continue;
    const auto* local = find_entity(entities, r.domain, r.entityId + std::string(kLocalSuffix));
    const auto* remote = find_entity(entities, r.domain, r.entityId + std::string(kRemoteSuffix));
    // Different digests mean that one side has changed since the choice, so the old answer no
    // longer applies and the copies stay.
    if (!local || !remote || local->digest != r.localDigest || remote->digest != r.remoteDigest) continue;
    // The choice is copied out first, since dropping the copies below invalidates both pointers.
    records::PortableEntity chosen = r.chooseLocal ? *local : *remote;
    chosen.entityId = r.entityId;
    domains::refresh_entity_digest(chosen);
    drop_conflict_copies(entities, r);
    entities.push_back(std::move(chosen));
    changed = true;
  }
  sort_by_key(entities);
  return changed;
}

records::RevisionManifest overlay_selected_entities(const std::optional<records::RevisionManifest>& start,
                                                    const records::RevisionManifest& target,
                                                    const std::set<EntityKey>& selected) {
  std::map<EntityKey, records::PortableEntity> merged;
  if (start)
    for (const auto& e : start->entities) merged[key_of(e)] = e;
  const auto from_target = index_entities(&target);
  for (const auto& k : selected) {
    // A selected key that the target lacks is removed, while keys outside the selection keep their
    // starting entity. With start {a, b}, target {a, c} and selection {b, c}, the result holds the
    // starting a and the target's c.
    if (auto it = from_target.find(k); it != from_target.end())
      merged[k] = *it->second;
    else
      merged.erase(k);
  }
  records::RevisionManifest out = target;
  out.entities.clear();
  // The map yields its entries in key order, so the list needs no sort. All other manifest members
  // are the target's.
  for (auto& [k, e] : merged) out.entities.push_back(std::move(e));
  return out;
}

}  // namespace host::config_sync::engine
