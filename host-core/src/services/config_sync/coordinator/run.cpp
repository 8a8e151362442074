/*
 * Carries one sync or backup run from waiting for the run lock to the saved result. run_sync
 * serialises runs through config_sync_lock and repeats a fresh Attempt while another writer moves
 * the head first; errors end the run. An attempt captures local state under the HostState lock,
 * reads the remote without it, merges and publishes, then takes the lock again to store the
 * outcome. The run lock is taken before the HostState lock and not while that is held, since a
 * running attempt needs the HostState lock to finish.
 */
#include "services/config_sync/coordinator/run.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/clock.hpp"
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/coordinator/publish.hpp"
#include "services/config_sync/coordinator/retry.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains/credential_carry.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/local_revision.hpp"
#include "services/config_sync/engine/merge.hpp"
#include "services/config_sync/engine/resolutions.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/times.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"

namespace host::config_sync::coordinator {
namespace {

using records::PendingBundle;
using records::RevisionContent;
using records::RevisionManifest;
using records::StoredConfig;
Error run_stopped() { return Error::rpc_timeout("sync run stopped"); }

// Not analysed: clang 16 cannot follow a scoped capability returned from a function's body.
state::LockedState lock(const state::StateHandle& state, std::stop_token stop)
    EXCLUDES(host_state_lock) NO_THREAD_SAFETY_ANALYSIS {
  auto guard = state->lock(stop);
  // A lock that was not obtained is reported as a stopped run, so callers just pass the error on.
  if (!guard) return state::LockedState(run_stopped());
  return state::LockedState(std::move(*guard));
}

// False when the run was stopped during the pause.
bool pause_for(std::chrono::milliseconds how_long, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock held(mu);
  // Nothing notifies cv and the predicate stays false, so a spurious wake-up cannot shorten the
  // pause; it ends by time-out or by stop.
  cv.wait_for(held, stop, how_long, [] { return false; });
  return !stop.stop_requested();
}

std::string now_text() { return engine::sync_time_text(base::now_ms()); }

void record_success(StoredConfig& settings) {
  settings.lastSuccessAt = now_text();
  engine::clear_sync_error(settings);
}

// Sends n as both done and total: without n it marks the start of a phase, with the entity count
// its end.
void report(ProgressSink& sink, SyncPhase phase, std::uint64_t n = 0) { sink.report({phase, n, n, 0, 0}); }

enum class AttemptEnd { finished, head_moved };

// One attempt, from loading the settings to its completion. Nothing is kept between attempts.
class Attempt {
 public:
  Attempt(const state::StateHandle& state, const RunWork& work, ProgressSink& progress, std::stop_token stop)
      : state_(state), work_(work), progress_(progress), stop_(std::move(stop)) {}

  Result<AttemptEnd> run() {
    auto prepared = prepare();
    if (!prepared) return std::unexpected(prepared.error());
    if (!*prepared) return AttemptEnd::finished;
    if (auto client = open_client(); !client) return std::unexpected(client.error());
    if (auto read = read_remote(); !read) return std::unexpected(read.error());
    return decide_and_publish();
  }

 private:
  // Steps under one hold of the HostState lock; false when the run ends here with success.
  Result<bool> prepare() {
    auto guard = lock(state_, stop_);
    if (!guard) return std::unexpected(guard.error());
    state::HostState& host = **guard;
    auto loaded = engine::load_stored_config(host);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return sync_fail("CONFIG_SYNC_INVALID: sync is not configured");
    settings_ = std::move(**loaded);
    if (settings_.paused) return false;

    auto key = engine::load_local_vault_key(host, settings_);
    if (!key) return std::unexpected(key.error());
    if (!*key) return sync_fail("CONFIG_SYNC_LOCKED: backup vault is locked");
    key_ = **key;

    auto pending = engine::read_pending_bundle(host, key_);
    if (!pending) return std::unexpected(pending.error());
    bool approvals_pending = false;
    if (*pending) {
      // finish_sync_published stores this state before it applies, so a bundle still in it here
      // belongs to an apply that has to be completed before local state is captured.
      if ((*pending)->journalState == records::kJournalApplying) {
        if (!work_.local.resume_apply) return std::unexpected(Error::internal("apply is not available in this build"));
        if (auto resumed = work_.local.resume_apply(host, settings_, key_, std::move(**pending)); !resumed)
          return std::unexpected(resumed.error());
      }
      auto again = engine::read_pending_bundle(host, key_);
      if (!again) return std::unexpected(again.error());
      approvals_pending = *again && !(*again)->approvals.empty();
    }

    auto base_state = engine::read_base_state(host, key_);
    if (!base_state) return std::unexpected(base_state.error());
    if (*base_state) base_ = (*base_state)->shared;

    report(progress_, SyncPhase::capture);
    if (!work_.local.capture) return std::unexpected(Error::internal("capture is not available in this build"));
    auto captured = work_.local.capture(host, settings_, key_);
    if (!captured) return std::unexpected(captured.error());
    snapshot_ = std::move(*captured);
    // Digest and observed_ are taken from the bare capture, before credentials are carried over
    // and tombstones added. check_tick digests a bare capture too, so a digest taken later could
    // differ from its own and make unchanged state look changed.
    local_digest_ = domains::digest_manifest(snapshot_);
    observed_ = snapshot_.manifest;
    if (settings_.mode == records::SyncMode::sync && *base_state)
      domains::carry_provider_credentials(snapshot_.manifest, **base_state, settings_.includeSecrets);
    report(progress_, SyncPhase::capture, snapshot_.manifest.entities.size());

    // Nothing changed here while the user has not answered the approvals: nothing to do.
    if (approvals_pending && settings_.lastLocalDigest == local_digest_) return false;

    categories_ = domains::effective_categories(settings_);
    engine::add_deletion_tombstones(base_, snapshot_.manifest, categories_);
    settings_.lastRunAt = now_text();
    // Saved before any network step, so lastRunAt stands even when the attempt fails later.
    if (auto saved = engine::save_stored_config(host, settings_); !saved) return std::unexpected(saved.error());
    return true;
  }

  // The lock is needed only while settings and secrets are read to build the client; the requests
  // made later with client_ run without it.
  Status open_client() {
    auto guard = lock(state_, stop_);
    if (!guard) return std::unexpected(guard.error());
    auto client = open_s3_client(**guard, settings_, stop_);
    if (!client) return std::unexpected(client.error());
    client_.emplace(std::move(*client));
    return {};
  }

  Status read_remote() {
    auto head = engine_remote::read_remote_head(*client_, settings_, key_);
    if (!head) return std::unexpected(head.error());
    head_ = std::move(*head);
    // No head is acceptable only for a device that has no lastRevisionId; head_ then stays empty,
    // no parent is recorded and publishing creates the head.
    if (!head_) {
      if (settings_.lastRevisionId)
        return sync_fail(
            "CONFIG_SYNC_REMOTE: configured remote head is missing; refusing to overwrite recovery history");
      return {};
    }
    // Anyone who can write to the bucket can put an older head back, and it still opens with
    // the vault key; a head that does not know where this device left off would roll it back.
    if (settings_.lastRevisionId && std::ranges::find(head_->head.history, *settings_.lastRevisionId) ==
                                        head_->head.history.end())
      return sync_fail(
          "CONFIG_SYNC_CONFLICT: remote head does not continue from this device's last revision; refusing to roll "
          "back");
    // Backup publishes the local snapshot alone, so it needs the head for the history check, the
    // parent and the ETag, but not the revision's content.
    if (settings_.mode == records::SyncMode::sync) {
      auto revision =
          engine_remote::read_remote_revision(*client_, settings_, key_, head_->head.revisionId, progress_);
      if (!revision) return std::unexpected(revision.error());
      remote_ = std::move(*revision);
    }
    return {};
  }

  Result<AttemptEnd> decide_and_publish() {
    bool resolved = false;
    // Done before the merge so that it works on the resolved manifest. A true result also rules
    // out the shortcut below, since remote_ may then differ from the revision in the bucket.
    if (remote_) resolved = engine::apply_conflict_resolutions(settings_.resolvedConflicts, remote_->manifest);
    std::vector<std::string> parents;
    if (head_) parents.push_back(head_->head.revisionId);
    report(progress_, SyncPhase::merge);

    const bool backup = settings_.mode == records::SyncMode::backup;
    engine::MergeResult merged;
    if (backup) {
      // An unset lastLocalDigest equals no digest, so a first backup goes on to publish; so does
      // one whose bucket has no head.
      if (settings_.lastLocalDigest == local_digest_ && head_) return finish_backup_unchanged();
      merged.entities = snapshot_.manifest.entities;
    } else {
      std::optional<RevisionManifest> remote_manifest;
      if (remote_) remote_manifest = remote_->manifest;
      auto m = engine::merge_revisions(base_, snapshot_.manifest, remote_manifest);
      if (!m) return std::unexpected(m.error());
      merged = std::move(*m);
    }
    report(progress_, SyncPhase::merge, merged.entities.size());

    // Example: this device stands at r1 without local changes and the head is r2. The merge gives
    // r2's entities, so r2 is applied here and no r3 is published. A conflict or a resolution goes
    // on to publishing instead.
    if (!backup && remote_ && head_ && !resolved && merged.conflicts.empty() &&
        merged.entities == remote_->manifest.entities) {
      if (engine::manifests_equivalent(base_, remote_->manifest, categories_) &&
          engine::manifests_equivalent(snapshot_.manifest, remote_->manifest, categories_))
        return finish_sync_unchanged();
      // The head already holds what this attempt would publish: another device's revision that
      // this one only receives, or this device's own whose head write landed with its answer
      // lost. Publishing it again would only push real restore points out of the history.
      RevisionContent current = *remote_;
      // current is a copy because finish_sync_published consumes its argument and still reads
      // remote_->manifest.
      return finish_sync_published(std::move(current), merged);
    }

    // PublishInput keeps references, so the empty map must outlive the call; a named object also
    // lets the conditional bind without copying the remote resources.
    static const records::ResourceMap kNone;
    auto published = publish_revision({settings_, key_, *client_, progress_, snapshot_.resources,
                                       remote_ ? remote_->resources : kNone, merged.entities, std::move(parents),
                                       head_});
    if (!published) return std::unexpected(published.error());
    if (!*published) return AttemptEnd::head_moved;
    if (backup) return finish_backup_published(**published);
    return finish_sync_published(std::move(**published), merged);
  }

  // Saves the settings and, once saved, tells the shell.
  Result<AttemptEnd> save_and_notify(state::HostState& host, const StoredConfig& settings) REQUIRES(host_state_lock) {
    if (auto saved = engine::save_stored_config(host, settings); !saved) return std::unexpected(saved.error());
    if (work_.notify_changed) work_.notify_changed(host);
    return AttemptEnd::finished;
  }

  // Renews lastSuccessAt though nothing was published: check_tick counts its 300 s quiet period
  // from it, and a value older than that would start a run at every tick.
  Result<AttemptEnd> finish_backup_unchanged() {
    auto guard = lock(state_, stop_);
    if (!guard) return std::unexpected(guard.error());
    StoredConfig s = settings_;
    record_success(s);
    return save_and_notify(**guard, s);
  }

  Result<AttemptEnd> finish_sync_unchanged() {
    auto guard = lock(state_, stop_);
    if (!guard) return std::unexpected(guard.error());
    StoredConfig s = settings_;
    record_success(s);
    s.lastRevisionId = head_->head.revisionId;
    s.lastLocalDigest = local_digest_;
    s.localChangeSeenAt.reset();
    return save_and_notify(**guard, s);
  }

  Result<AttemptEnd> finish_backup_published(const RevisionContent& published) {
    auto guard = lock(state_, stop_);
    if (!guard) return std::unexpected(guard.error());
    // A failure here returns before the settings name the new revision, so lastRevisionId does not
    // get ahead of the base state.
    if (auto written = engine::write_base_state(**guard, key_, published.manifest, observed_); !written)
      return std::unexpected(written.error());
    StoredConfig s = settings_;
    record_success(s);
    s.lastRevisionId = published.manifest.revisionId;
    s.lastLocalDigest = local_digest_;
    s.localChangeSeenAt.reset();
    return save_and_notify(**guard, s);
  }

  // Handles both a fresh publication and a remote revision merely received. The journal is stored
  // first in the applying state, and only then is the revision applied; if the run stops in
  // between, the next prepare finds the journal and resumes it.
  Result<AttemptEnd> finish_sync_published(RevisionContent published, const engine::MergeResult& merged) {
    std::optional<RevisionManifest> remote_manifest;
    if (remote_) remote_manifest = remote_->manifest;
    PendingBundle staged = engine::build_local_revision(settings_, base_, observed_, remote_manifest, merged,
                                                        published.manifest.revisionId, published.resources);
    {
      auto guard = lock(state_, stop_);
      if (!guard) return std::unexpected(guard.error());
      PendingBundle journal = staged;
      journal.journalState = std::string(records::kJournalApplying);
      if (auto written = engine::write_pending_bundle(**guard, key_, journal); !written)
        return std::unexpected(written.error());
    }

    const std::size_t applied = published.manifest.entities.size();
    PendingBundle bundle;
    // The id is copied before the next statement moves the manifest that holds it.
    bundle.remoteRevisionId = published.manifest.revisionId;
    bundle.manifest = std::move(published.manifest);
    bundle.approvals = std::move(staged.approvals);
    bundle.conflicts = std::move(staged.conflicts);
    bundle.journalState = std::string(records::kJournalApplying);
    bundle.localBefore = observed_;
    bundle.resources = std::move(published.resources);

    report(progress_, SyncPhase::apply);
    StoredConfig s = settings_;
    if (auto done = apply_revision_locked(state_, work_, s, key_, base_, observed_, std::move(bundle), stop_); !done)
      return std::unexpected(done.error());
    report(progress_, SyncPhase::apply, applied);

    auto guard = lock(state_, stop_);
    if (!guard) return std::unexpected(guard.error());
    if (work_.notify_changed) work_.notify_changed(**guard);
    return AttemptEnd::finished;
  }

  const state::StateHandle& state_;
  const RunWork& work_;
  ProgressSink& progress_;
  std::stop_token stop_;

  StoredConfig settings_;
  crypto::Key key_{};
  std::optional<RevisionManifest> base_;
  // The capture plus tombstones and, in sync mode, any carried credentials; this is what gets
  // merged or published.
  RevisionContent snapshot_;
  RevisionManifest observed_;
  std::string local_digest_;
  domains::CategoryMap categories_;
  std::optional<transport::S3Client> client_;
  std::optional<engine_remote::RemoteHeadRead> head_;
  std::optional<RevisionContent> remote_;
};

// Clears the running flag and frees the run lock however the run ends; it takes over the
// lock its creator took.
class SCOPED_CAPABILITY RunExit {
 public:
  // The caller must already hold *lock; the shared pointers keep mutex and flag alive until the
  // destructor is done with them.
  RunExit(const std::shared_ptr<state::FairMutex>& lock, std::shared_ptr<std::atomic<bool>> running) REQUIRES(*lock)
      : lock_(lock), running_(std::move(running)) {}
  RunExit(const RunExit&) = delete;
  RunExit& operator=(const RunExit&) = delete;
  ~RunExit() RELEASE() {
    // The flag goes first: once the mutex is unlocked the next run may set it, and a late store
    // would wipe that out.
    running_->store(false);
    lock_->unlock();
  }

 private:
  std::shared_ptr<state::FairMutex> lock_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace

// Attempt 0 waits 50 to 80 ms, attempt 1 100 to 130 ms; the random part keeps two devices that
// collided from retrying in step.
std::chrono::milliseconds head_moved_pause(int attempt) {
  return std::chrono::milliseconds(50 + 50 * attempt + random_byte() % 31);
}

// The caller must not hold the HostState lock. stop only ends the wait for it: work.apply is not
// given the token, so an apply that has begun is not cut short by it.
Status apply_revision_locked(const state::StateHandle& state, const RunWork& work, StoredConfig& settings,
                             const crypto::Key& vault_key, const std::optional<RevisionManifest>& base,
                             const RevisionManifest& observed, PendingBundle bundle, std::stop_token stop) {
  if (!work.apply) return std::unexpected(Error::internal("apply is not available in this build"));
  auto guard = lock(state, std::move(stop));
  if (!guard) return std::unexpected(guard.error());
  return work.apply(**guard, settings, vault_key, base, observed, std::move(bundle));
}

Status run_sync(const state::StateHandle& state, const RunWork& work, ProgressSink& progress, std::stop_token stop) {
  std::shared_ptr<state::FairMutex> run_lock;
  std::shared_ptr<std::atomic<bool>> running;
  {
    // Only the shared pointers are taken here. Waiting for the run lock inside this hold would
    // block the current run, which needs the HostState lock to finish, and neither would proceed.
    auto guard = lock(state, stop);
    if (!guard) return std::unexpected(guard.error());
    run_lock = (*guard)->config_sync_lock;
    running = (*guard)->config_sync_running;
  }
  if (!run_lock->lock(stop)) return std::unexpected(run_stopped());
  // From here every return clears the flag and unlocks, including the one taken when the flag
  // could not yet be set.
  RunExit exit(run_lock, running);
  {
    auto guard = lock(state, stop);
    if (!guard) return std::unexpected(guard.error());
    running->store(true);
  }
  {
    auto guard = lock(state, stop);
    if (!guard) return std::unexpected(guard.error());
    if (work.notify_changed) work.notify_changed(**guard);
  }

  // Each pass builds a new Attempt, so no stale head, merge or capture is reused. Errors return at
  // once; only a moved head repeats, up to kMaxAttempts passes.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto end = Attempt(state, work, progress, stop).run();
    if (!end) return std::unexpected(end.error());
    if (*end == AttemptEnd::finished) return {};
    if (!pause_for(head_moved_pause(attempt), stop)) return std::unexpected(run_stopped());
  }
  return sync_fail("CONFIG_SYNC_CONFLICT: remote head changed while publishing");
}

}  // namespace host::config_sync::coordinator
