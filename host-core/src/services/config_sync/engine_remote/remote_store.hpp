#pragma once
// A vault in the bucket: where its objects live, and reading and writing them. Revisions and
// resources are sealed, written create-only and read back; only the head moves, by a write
// guarded by the ETag it was read with.
// No local state and no HostState lock: every call is network I/O and runs after the lock
// is released. It never overwrites a revision or resource already in the bucket.
#include <optional>
#include <string>
#include <string_view>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/engine_remote/progress.hpp"
#include "services/config_sync/transport/client.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::engine_remote {

inline constexpr std::size_t kMaxResourceBytes = 2097152;

// "vault/<vaultId>/" and the relative key without its leading slashes.
std::string vault_object_key(const records::StoredConfig& settings, std::string_view relative);
// "head" in sync mode, "backup-head" in backup mode; the caller has checked the vault id.
std::string head_object_key(const records::StoredConfig& settings);
Result<std::string> revision_object_key(const records::StoredConfig& settings, std::string_view revision_id);
Result<std::string> resource_object_key(const records::StoredConfig& settings, std::string_view resource_id);

struct RemoteHeadRead {
  records::RemoteHead head;
  // Strong; the condition of the next head write.
  std::string etag;
  friend bool operator==(const RemoteHeadRead&, const RemoteHeadRead&) = default;
};

// None when the vault has no head in the settings' mode.
Result<std::optional<RemoteHeadRead>> read_remote_head(const transport::S3Client& client,
                                                       const records::StoredConfig& settings,
                                                       const crypto::Key& vault_key);
// The checked and normalised manifest of one revision.
Result<records::RevisionManifest> read_revision_manifest(const transport::S3Client& client,
                                                         const records::StoredConfig& settings,
                                                         const crypto::Key& vault_key, std::string_view revision_id);
// The manifest with the bytes of every resource it references.
Result<records::RevisionContent> read_remote_revision(const transport::S3Client& client,
                                                      const records::StoredConfig& settings,
                                                      const crypto::Key& vault_key, std::string_view revision_id,
                                                      ProgressSink& progress);

// Every resource, then the manifest, each verified by reading it back; the head is untouched.
Status upload_revision(ProgressSink& progress, const transport::S3Client& client, const records::StoredConfig& settings,
                       const crypto::Key& vault_key, const records::RevisionContent& content);

// Replaces the head guarded by `expected_etag`, or creates it when there is none; false when
// another writer got there first.
Result<bool> write_remote_head(const std::optional<std::string>& expected_etag, const transport::S3Client& client,
                               const records::StoredConfig& settings, const crypto::Key& vault_key,
                               const records::RemoteHead& head);

}  // namespace host::config_sync::engine_remote
