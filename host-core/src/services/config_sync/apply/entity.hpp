#pragma once
// One entity of a merged revision written into this installation through the store that owns
// it. An entity is written whole or not at all: its database rows in one transaction, and
// what a handler wrote outside the database undone when a later step of it fails.
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::apply {

// `settings` may change (plug-in intents); the caller saves them.
Status apply_portable_entity(state::HostState& host, records::StoredConfig& settings,
                             const records::PendingBundle& bundle, const records::PortableEntity& entity)
    REQUIRES(host_state_lock);

// The text of the entity's first resource.
Result<std::string> portable_resource_text(const records::ResourceMap& resources,
                                           const std::vector<std::string>& resource_ids);

}  // namespace host::config_sync::apply
