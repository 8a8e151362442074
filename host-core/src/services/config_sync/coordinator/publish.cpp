/*
 * Builds a new revision from the merged entities and both resource maps, uploads it, then tries to
 * make it the remote head. The upload comes before the head write, so the head is not moved to a
 * revision whose upload failed. A refused head write deletes the fresh revision and yields an
 * empty result, which the run answers with another attempt.
 */
#include "services/config_sync/coordinator/publish.hpp"

#include <set>

#include <spdlog/spdlog.h>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/engine/local_revision.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/times.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"
#include "services/config_sync/transport/objects.hpp"

namespace host::config_sync::coordinator {

// With local {a:1, b:2}, remote {b:3, c:4} and entities that reference b and c, the result holds
// {b:3, c:4} and lists b, c; a is dropped.
records::RevisionContent assemble_revision(const records::ResourceMap& local, const records::ResourceMap& remote,
                                           std::vector<records::PortableEntity> entities,
                                           std::vector<std::string> parents, std::string revision_id,
                                           std::string created_at) {
  records::ResourceMap resources = local;
  for (const auto& [id, bytes] : remote) resources.insert_or_assign(id, bytes);
  // Collected while entities is still whole; it is moved into the manifest below.
  std::set<std::string> referenced;
  for (const auto& e : entities) referenced.insert(e.resourceIds.begin(), e.resourceIds.end());
  engine::extract_unlisted_entries(resources, referenced).drain();

  records::RevisionContent out;
  out.manifest.format = std::string(engine::kRevisionFormat);
  out.manifest.version = 1;
  out.manifest.revisionId = std::move(revision_id);
  out.manifest.parents = std::move(parents);
  out.manifest.createdAt = std::move(created_at);
  out.manifest.entities = std::move(entities);
  for (const auto& [id, bytes] : resources) out.manifest.resourceIds.push_back(id);  // the map keeps byte order
  out.resources = std::move(resources);
  return out;
}

namespace {

// The head write was refused, so no head names this fresh id and none ever will: the next
// attempt publishes under a new one. Its resources stay, since other revisions may share them.
void drop_unnamed_revision(const PublishInput& in, const std::string& revision_id) {
  auto key = engine_remote::revision_object_key(in.settings, revision_id);
  if (!key) return;
  // Best effort: a failed delete is logged, and the caller still sees just a lost race.
  if (auto gone = transport::delete_object(in.client, *key); !gone)
    spdlog::warn("config sync: could not delete revision {} that lost the race for the head: {}", revision_id,
                 gone.error().chain());
}

}  // namespace

Result<std::optional<records::RevisionContent>> publish_revision(const PublishInput& in) {
  records::RevisionContent revision =
      assemble_revision(in.local_resources, in.remote_resources, in.merged, in.parents, base::new_random_uuid(),
                        engine::sync_time_text(base::now_ms()));
  if (auto up = engine_remote::upload_revision(in.progress, in.client, in.settings, in.vault_key, revision); !up)
    return std::unexpected(up.error());

  // Both stay empty when no head was read, which makes the write below succeed only if there is
  // still none.
  std::optional<records::RemoteHead> current;
  std::optional<std::string> expected_etag;
  if (in.head) {
    current = in.head->head;
    expected_etag = in.head->etag;
  }
  const records::RemoteHead next = engine_remote::next_remote_head(revision.manifest.revisionId, current);
  auto written = engine_remote::write_remote_head(expected_etag, in.client, in.settings, in.vault_key, next);
  // An error is not a refusal: the write may have landed with its answer lost, so the revision
  // stays, as the head could already name it.
  if (!written) return std::unexpected(written.error());
  if (!*written) {
    drop_unnamed_revision(in, revision.manifest.revisionId);
    return std::nullopt;
  }
  return revision;
}

}  // namespace host::config_sync::coordinator
