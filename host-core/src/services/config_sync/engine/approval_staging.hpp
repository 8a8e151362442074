#pragma once
// Approvals a staged revision asks of the user before it may change this installation: one
// for every security-relevant or folder-bound entity that changed since the base revision.
// Content received from elsewhere (another device, another time) is also held back wherever
// the receiving rule says it always needs the user's word.
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync {

// Appends to `bundle.approvals`; an entity that already has an approval, in whatever state,
// gets no second one.
void summarize_configuration_change(const records::StoredConfig& settings, const records::RevisionManifest& base,
                                    const records::RevisionManifest& staged, records::PendingBundle& bundle,
                                    bool received = false);

}  // namespace host::config_sync
