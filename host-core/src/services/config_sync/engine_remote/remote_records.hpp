#pragma once
// The remote head and the revision manifest as they travel to the bucket: their text forms,
// the rules a head or revision read back must meet, the rules a revision must meet before it
// is published, and how the next head extends the one it replaces.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine_remote {

inline constexpr std::size_t kMaxHistory = 30;
inline constexpr std::size_t kMaxRevisionResources = 4096;
inline constexpr std::size_t kMaxEntityIdBytes = 256;
inline constexpr std::size_t kMaxLabelBytes = 512;
inline constexpr std::size_t kMaxPayloadBytes = 524288;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_", never "." and never
// holding "..": an id becomes one segment of an object name. Else
// "CONFIG_SYNC_INVALID: unsafe remote <kind> id".
Status check_remote_part(std::string_view id, std::string_view kind);

Result<records::RemoteHead> parse_remote_head(std::string_view text);
Result<records::RevisionManifest> parse_revision_manifest(std::string_view text);
std::string encode_remote_head(const records::RemoteHead& head);
std::string encode_revision_manifest(const records::RevisionManifest& revision);

Status check_remote_head(const records::RemoteHead& head);
// Checks a revision read as revisions/<requested_id>, then normalises it.
Status accept_remote_revision(records::RevisionManifest& revision, std::string_view requested_id);
// Before anything is written: bounds, and the resource ids equal to the contents uploaded.
Status check_publishable(const records::RevisionManifest& revision, const std::set<std::string>& uploaded_ids);

records::RemoteHead next_remote_head(const std::string& revision_id, const std::optional<records::RemoteHead>& previous);

}  // namespace host::config_sync::engine_remote
