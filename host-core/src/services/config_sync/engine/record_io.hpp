#pragma once
// Reading and writing the engine's records: text in declaration order for what is encrypted
// or hashed, and the normalisation every manifest read back from storage goes through.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine {

records::FromValue<records::PendingBundle> deserialize_pending_bundle(std::string_view text);
records::FromValue<records::ConflictResolution> deserialize_conflict_resolution(const nlohmann::json& value);
records::FromValue<records::SyncBaseline> deserialize_baseline(std::string_view text);

std::string write_revision_manifest(const records::RevisionManifest& manifest);
std::string write_pending_bundle_text(const records::PendingBundle& bundle);

// Drops entities of a domain without a support row; resourceIds becomes the sorted union of
// the remaining entities' ids.
void normalize_resource_ids(records::RevisionManifest& manifest);

}  // namespace host::config_sync::engine
