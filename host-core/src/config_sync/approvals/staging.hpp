#pragma once
// Approvals a staged revision asks of the user before it may change this installation: one
// for every security-relevant or folder-bound entity that changed since the base revision.
#include "records/config_sync_engine.hpp"

namespace host::config_sync {

// Appends to `bundle.approvals`; an entity that already has an approval, in whatever state,
// gets no second one.
void summarize_configuration_change(const records::StoredConfig& settings, const records::RevisionManifest& base,
                                    const records::RevisionManifest& staged, records::PendingBundle& bundle);

}  // namespace host::config_sync
