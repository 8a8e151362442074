#pragma once
// Writes a merged revision back into this installation, entity by entity in apply order, and
// then records the new agreed state: base.bin, the settings' success fields and the apply
// journal in pending.bin. A bundle stays "applying" in pending.bin until an apply of it
// finishes, so an interrupted one is resumed from what is stored.
#include <optional>
#include <vector>

#include "services/config_sync/crypto/primitives.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::apply {

// The order entities are written in: providers before what names them, preferences last.
int apply_rank(std::string_view domain);
void sort_for_apply(std::vector<records::PortableEntity>& entities);

// `settings` is the caller's copy; on success it holds what was saved.
Status apply_remote_revision(state::HostState& host, records::StoredConfig& settings, const crypto::Key& key,
                             const std::optional<records::RevisionManifest>& shared_base,
                             const records::RevisionManifest& local_before, records::PendingBundle bundle)
    REQUIRES(host_state_lock);

// The two base revisions from base.bin and the bundle, then apply_remote_revision.
Status apply_against_local_base(state::HostState& host, records::StoredConfig& settings, const crypto::Key& key,
                                records::PendingBundle bundle) REQUIRES(host_state_lock);

}  // namespace host::config_sync::apply
