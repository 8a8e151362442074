/*
 * Restores an old revision in ordered stages, under one SyncRequestLock and several short holds of
 * the HostState lock. Local state is read first, then the head and the wanted revision from the
 * bucket, and a recovery point is written before anything is changed. In sync mode the content is
 * then uploaded as a new revision and the head moved to it. Finally a pending bundle is stored,
 * which is either left staged for approval or applied at once, and the change notice and report
 * follow.
 */
#include <optional>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/apply/revision.hpp"
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains_capture/capture.hpp"
#include "services/config_sync/engine/approval_staging.hpp"
#include "services/config_sync/engine/local_revision.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/times.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/history/history.hpp"
#include "services/config_sync/history/vault_access.hpp"

namespace host::config_sync::history {
namespace {

using nlohmann::json;

// The revision id, checked before any lock: it becomes part of an object name.
Result<std::string> requested_revision(const records::SyncRestoreParams& params) {
  if (!params.revision_id) return sync_fail("CONFIG_SYNC_INVALID: revisionId is required");
  std::string text = *params.revision_id;
  if (auto safe = engine_remote::check_remote_part(text, "revision"); !safe) return std::unexpected(safe.error());
  return text;
}

// An absent flag counts as not acknowledged.
bool propagation_acknowledged(const records::SyncRestoreParams& params) {
  return params.acknowledge_propagation.value_or(false);
}

// What the device holds before the restore touches anything.
struct LocalState {
  records::StoredConfig settings;
  crypto::WipedKey key;
  // Empty when the device has no stored baseline.
  std::optional<records::RevisionManifest> base;
  records::RevisionContent snapshot;
  // Empty until read_local_state fills it as its last step. A successful result therefore has a
  // client, which is why restore dereferences it without a test.
  std::optional<transport::S3Client> client;
};

Result<LocalState> read_local_state(state::HostState& host, const records::SyncRestoreParams& params,
                                    std::stop_token stop) REQUIRES(host_state_lock) {
  LocalState local;
  auto settings = load_backup_settings(host);
  if (!settings) return std::unexpected(std::move(settings.error()));
  local.settings = std::move(*settings);
  // Only sync mode publishes the restored content to other devices, so the other modes need no
  // acknowledgement. The refusal comes before the key is loaded or a snapshot taken.
  if (local.settings.mode == records::SyncMode::sync && !propagation_acknowledged(params))
    return sync_fail("CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged");
  auto key = load_vault_key(host, local.settings);
  if (!key) return std::unexpected(std::move(key.error()));
  local.key = *key;
  auto pending = engine::read_pending_bundle(host, local.key.bytes);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The restore stores a pending bundle of its own later, so it does not start while another one
  // is waiting.
  if (*pending) return sync_fail("CONFIG_SYNC_CONFLICT: resolve pending changes before restoring");
  auto base = engine::read_baseline(host, local.key.bytes);
  if (!base) return std::unexpected(std::move(base.error()));
  local.base = std::move(*base);
  // This snapshot serves twice: as the content of the recovery point and as the local side of the
  // bundle built later.
  auto snapshot = domains_capture::capture_for_settings(host, local.settings, local.key.bytes);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  local.snapshot = std::move(*snapshot);
  auto client = open_s3_client(host, local.settings, stop);
  if (!client) return std::unexpected(std::move(client.error()));
  local.client.emplace(std::move(*client));
  return local;
}

// The restored content as a revision of its own on top of the current head.
records::RevisionContent restored_revision(const records::RevisionContent& restored, std::string id,
                                           const std::string& parent) {
  records::RevisionContent next;
  next.manifest.format = std::string(engine::kRevisionFormat);
  next.manifest.version = 1;
  next.manifest.revisionId = std::move(id);
  // The parent is the head, not the revision being restored. With head C and a restore of A, the
  // new revision has A's content and C as its parent, so history grows forward.
  next.manifest.parents = {parent};
  next.manifest.createdAt = engine::sync_time_text(base::now_ms());
  next.manifest.entities = restored.manifest.entities;
  for (const auto& [rid, bytes] : restored.resources) next.manifest.resourceIds.push_back(rid);  // map order: ascending
  next.resources = restored.resources;
  return next;
}

// Runs one step under its own hold of the HostState lock and releases it on return, so bucket
// calls can be made between steps. The step must return a Result or Status, since a failed lock is
// reported through that same type.
template <typename F>
auto under_state_lock(const handlers::RequestScope& scope, F&& step) -> decltype(step(std::declval<state::HostState&>())) {
  auto guard = handlers::lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return step(**guard);
}

}  // namespace

Result<json> restore(const handlers::RequestScope& scope, const records::SyncRestoreParams& params,
                     const ChangedNotice& changed) {
  auto revision_id = requested_revision(params);
  if (!revision_id) return std::unexpected(std::move(revision_id.error()));
  auto sync_lock = handlers::SyncRequestLock::acquire(scope);
  if (!sync_lock) return std::unexpected(std::move(sync_lock.error()));

  auto read = under_state_lock(scope, [&](state::HostState& host)
      REQUIRES(host_state_lock) { return read_local_state(host, params, scope.stop); });
  if (!read) return std::unexpected(std::move(read.error()));
  // The references below point into the read result, which has to outlive every later step.
  LocalState& local = *read;
  auto& settings = local.settings;
  const auto& key = local.key.bytes;
  const auto& client = *local.client;
  const bool publish = settings.mode == records::SyncMode::sync;

  auto head = engine_remote::read_remote_head(client, settings, key);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return sync_fail("CONFIG_SYNC_REMOTE: cannot restore from an empty vault");
  SilentProgress quiet;
  // The whole revision is fetched before the first local write, so an unknown or unreadable id
  // fails with the device unchanged.
  auto restored = engine_remote::read_remote_revision(client, settings, key, *revision_id, quiet);
  if (!restored) return std::unexpected(std::move(restored.error()));

  // Nothing else changes before this device's present state is kept aside.
  auto kept = under_state_lock(scope, [&](state::HostState& host) REQUIRES(host_state_lock) -> Status {
    if (auto ok = engine::write_recovery_point(host, settings, key, local.base, local.snapshot); !ok) return ok;
    return engine::save_stored_config(host, settings);
  });
  if (!kept) return std::unexpected(std::move(kept.error()));

  // Publishing needs a fresh id, because the restored content becomes a new revision with its own
  // parent and time. Otherwise nothing is uploaded and the bundle keeps the id that was asked for.
  const std::string new_id = publish ? base::new_random_uuid() : *revision_id;
  auto next = restored_revision(*restored, new_id, (*head)->head.revisionId);
  if (publish) {
    // The revision is uploaded before the head names it. In the opposite order another device
    // could follow the head to objects that are not there yet.
    if (auto up = engine_remote::upload_revision(quiet, client, settings, key, next); !up)
      return std::unexpected(std::move(up.error()));
    const auto next_head = engine_remote::next_remote_head(new_id, (*head)->head);
    // The head is replaced only if it still has the ETag read above. A false result means another
    // writer moved it, and the restore stops before a pending bundle is stored or applied.
    auto written = engine_remote::write_remote_head((*head)->etag, client, settings, key, next_head);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return sync_fail("CONFIG_SYNC_CONFLICT: remote head changed while restoring");
  }

  const auto& observed = local.snapshot.manifest;
  auto bundle = engine::build_local_revision(settings, local.base, observed, restored->manifest,
                                             engine::MergeResult{next.manifest.entities, {}}, new_id, next.resources);
  // The bundle takes the manifest prepared above, so in sync mode it carries the same parents and
  // creation time as the uploaded revision.
  bundle.manifest = next.manifest;
  bundle.localBefore = observed;
  summarize_configuration_change(settings, observed, restored->manifest, bundle, /*received=*/true);
  // Approvals are examined only after the bundle has passed through the summary. One entry is
  // enough to stage the whole restore; with none it is marked as applying.
  const bool staged = !bundle.approvals.empty();
  bundle.journalState = std::string(staged ? records::kJournalStaged : records::kJournalApplying);

  auto stored = under_state_lock(scope, [&](state::HostState& host) REQUIRES(host_state_lock) -> Status {
    // The bundle is stored before the apply begins, so the journal state is already on record when
    // local content starts to change.
    if (auto ok = engine::write_pending_bundle(host, key, bundle); !ok) return ok;
    if (!staged) return {};
    // The staged path ends here without applying, so it records the revision id and clears the
    // last error itself.
    settings.lastRevisionId = new_id;
    engine::clear_sync_error(settings);
    return engine::save_stored_config(host, settings);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!staged) {
    auto applied = under_state_lock(scope, [&](state::HostState& host) REQUIRES(host_state_lock) -> Status {
      // The bundle is moved away here, so nothing after this call may read it. The base and
      // snapshot passed along are those from the start of the request.
      return apply::apply_remote_revision(host, settings, key, local.base, observed, std::move(bundle));
    });
    if (!applied) return std::unexpected(std::move(applied.error()));
  }
  return under_state_lock(scope, [&](state::HostState& host) REQUIRES(host_state_lock) -> Result<json> {
    // The notice may be an empty function. It runs under the same hold as the report and after the
    // outcome is stored.
    if (changed) changed(host);
    return handlers::report(scope, host);
  });
}

}  // namespace host::config_sync::history
