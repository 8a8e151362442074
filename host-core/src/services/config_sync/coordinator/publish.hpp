#pragma once
// The end of an attempt that has something to publish: the merged entities become a new
// immutable revision with the resources they reference, uploaded create-only, and the head
// moves to it by a write guarded by the ETag it was read with.
#include <optional>
#include <string>
#include <vector>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/engine_remote/progress.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/transport/client.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::coordinator {

// The local resources overlaid by the remote ones (same id: the remote bytes), pruned to what
// the entities reference; the manifest lists the kept ids in byte order.
records::RevisionContent assemble_revision(const records::ResourceMap& local, const records::ResourceMap& remote,
                                           std::vector<records::PortableEntity> entities,
                                           std::vector<std::string> parents, std::string revision_id,
                                           std::string created_at);

struct PublishInput {
  const records::StoredConfig& settings;
  const crypto::Key& vault_key;
  const transport::S3Client& client;
  ProgressSink& progress;
  const records::ResourceMap& local_resources;
  // Empty when no remote revision was read.
  const records::ResourceMap& remote_resources;
  const std::vector<records::PortableEntity>& merged;
  std::vector<std::string> parents;
  // The head this attempt read; none makes the head write create-only.
  const std::optional<engine_remote::RemoteHeadRead>& head;
};

// The published revision, or none when another writer moved the head first.
Result<std::optional<records::RevisionContent>> publish_revision(const PublishInput& in);

}  // namespace host::config_sync::coordinator
