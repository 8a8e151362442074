#pragma once
// The local installation as a revision: one portable entity per synchronisable item of every
// selected domain, with the documents and package files they name as resources.
// It runs under the HostState lock and sends nothing; besides reading, it only gives
// projects and groups seen for the first time their logical ids.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/domains/logical_ids.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::domains_capture {

// The caller holds the HostState lock throughout. Any failure ends the capture; nothing
// partial is returned. Projects and groups seen for the first time get their logical ids.
Result<records::RevisionContent> capture_local_snapshot(state::HostState& host, const crypto::Key& vault_key,
                                                        const domains::CategoryMap& categories, bool include_secrets,
                                                        const std::map<std::string, nlohmann::json>& plugin_intents,
                                                        const domains::LocalPathMappings& mappings,
                                                        fs::Filesystem& fs = fs::real()) REQUIRES(host_state_lock);

// The capture a sync run and the status report make from the stored settings.
Result<records::RevisionContent> capture_for_settings(state::HostState& host, const records::StoredConfig& settings,
                                                      const crypto::Key& vault_key) REQUIRES(host_state_lock);

}  // namespace host::config_sync::domains_capture
