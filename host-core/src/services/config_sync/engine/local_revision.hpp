#pragma once
// Staging a merged revision: the pending bundle with one approval for every entity that must
// not change this installation without the user's consent, and the reason it needs one.
#include <optional>
#include <string>

#include "services/config_sync/engine/merge.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine {

inline constexpr std::string_view kRevisionFormat = "yorl-work-config-revision";

// Approval rule, on top of the sender's flags: a changed entity of these domains, or a
// provider that carries a key (or replaces one held here), always waits for the user.
bool always_needs_approval(const records::PortableEntity& entity, const records::RevisionManifest& local);

records::PendingBundle build_local_revision(const records::StoredConfig& settings,
                                           const std::optional<records::RevisionManifest>& base,
                                           const records::RevisionManifest& local,
                                           const std::optional<records::RevisionManifest>& remote,
                                           const MergeResult& merged, std::string revision_id,
                                           records::ResourceMap resources);

}  // namespace host::config_sync::engine
