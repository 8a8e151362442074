#pragma once
// A conflict is settled by approving one of its two copies. The choice is recorded after the
// apply and replayed on later remote revisions, so the shared history drops the copies.
#include <optional>
#include <set>
#include <vector>

#include "services/config_sync/engine/entity_keys.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine {

void record_resolved_conflicts(records::StoredConfig& settings, const records::PendingBundle& bundle,
                               const std::set<EntityKey>& written);

// True when a resolution replaced a pair of copies. The entities end sorted by key either way.
bool apply_conflict_resolutions(const std::vector<records::ConflictResolution>& resolutions,
                                records::RevisionManifest& revision);

// Removes the two copies of one resolution from an entity list.
void drop_conflict_copies(std::vector<records::PortableEntity>& entities, const records::ConflictResolution& resolution);

// The target revision whose entities are the starting ones, with the selected keys taken
// from the target (or removed where the target lacks them).
records::RevisionManifest overlay_selected_entities(const std::optional<records::RevisionManifest>& start,
                                                    const records::RevisionManifest& target,
                                                    const std::set<EntityKey>& selected);

}  // namespace host::config_sync::engine
