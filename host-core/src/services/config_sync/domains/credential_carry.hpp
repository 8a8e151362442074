#pragma once
// A device that keeps its secrets at home captures providers and MCP servers without their
// secret members; before it merges, this puts back what the shared revision holds, so its
// next revision does not strip them for everyone.
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::domains {

void carry_provider_credentials(records::RevisionManifest& target, const records::SyncBaseline& baseline,
                                bool include_secrets);

}  // namespace host::config_sync::domains
