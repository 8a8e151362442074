#pragma once
// The three-way merge of base, local and remote revisions, entity by entity (field by field
// for the application preferences), with conflict copies where the two sides disagree.
// Pure: it takes three revisions and returns one, with no lock, no I/O and no clock.
#include <optional>
#include <vector>

#include "services/config_sync/domains/domains.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine {

inline constexpr std::size_t kMaxRevisionEntities = 4096;

struct MergeResult {
  std::vector<records::PortableEntity> entities;
  std::vector<records::MergeConflict> conflicts;
};

// Base entities missing locally become tombstones, unless their domain is not synchronised
// here (then they are carried over unchanged so they keep their remote state).
void add_deletion_tombstones(const std::optional<records::RevisionManifest>& base, records::RevisionManifest& local,
                             const domains::CategoryMap& categories);

Result<MergeResult> merge_revisions(const std::optional<records::RevisionManifest>& base,
                                    const records::RevisionManifest& local,
                                    const std::optional<records::RevisionManifest>& remote);

// The local entity with the preference-by-preference merge of the three payloads; none when
// the two sides changed one preference differently (or an entity is deleted or not an object).
std::optional<records::PortableEntity> merge_application_fields(const records::PortableEntity& base,
                                                                const records::PortableEntity& local,
                                                                const records::PortableEntity& remote);

std::pair<records::PortableEntity, records::PortableEntity> make_conflict_copies(const records::PortableEntity& local,
                                                                                 const records::PortableEntity& remote);

// Equal over the selected domains, every member compared (labels too).
bool manifests_equivalent(const std::optional<records::RevisionManifest>& a,
                          const std::optional<records::RevisionManifest>& b, const domains::CategoryMap& categories);

}  // namespace host::config_sync::engine
