/*
 * Gathers the stored settings, the local vault key, the pending bundle and the run flag into one
 * report for display. build_status_report first finishes an interrupted apply if it may, and only
 * then works out the preview, the local change check and the status word, so these describe the
 * state after the apply. Without a vault key the bundle, the capture and the preview are skipped
 * and the report says "locked" unless sync is paused. Building a report can therefore write: a
 * resumed apply may change files and settings.
 */
#include "services/config_sync/engine/status.hpp"

#include <map>

#include "core/base/clock.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/times.hpp"

namespace host::config_sync::engine {
namespace {

using records::SyncStatusReport;

SyncStatusReport unconfigured_report() {
  SyncStatusReport r;
  r.status = "notConfigured";
  r.categories = domains::default_categories();
  return r;
}

// The first of these names found in the payload decides, from the most specific to the plain
// "logicalId". With "projectLogicalId" = "p1" and "logicalId" = "x" the result is "p1"; a value
// that is not a string ends the search with none.
std::optional<std::string> mapping_key(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* name : {"projectGroupLogicalId", "projectLogicalId", "workspaceProjectLogicalId", "logicalId"}) {
    auto it = payload.find(name);
    if (it == payload.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// The first match wins, so the order is the priority: a paused device that is also locked reads
// "paused", and approvals waiting for the user hide an old error. The known error codes must be
// tested before lastError, which would turn them all into a plain "error". A device that has never
// synced ends at the last line.
std::string status_word(const records::StoredConfig& s, bool locked, bool running,
                        const std::optional<records::PendingBundle>& bundle, bool local_changes) {
  if (s.paused) return "paused";
  if (locked) return "locked";
  if (running) return "syncing";
  if (bundle && !bundle->approvals.empty() && !bundle->conflicts.empty()) return "conflict";
  if (bundle && !bundle->approvals.empty()) return "awaitingActivation";
  if (s.lastErrorCode == "OFFLINE") return "offline";
  if (s.lastErrorCode == "UNSUPPORTED_SERVER") return "unsupportedServer";
  if (s.lastErrorCode == "CONFLICT") return "conflict";
  if (s.lastError) return "error";
  if (local_changes) return "localChangesPending";
  if (s.lastSuccessAt) return "upToDate";
  return "localChangesPending";
}

// Resumes a bundle left "applying", when this build can and no run is between its steps.
Status resume_interrupted_apply(state::HostState& host, const LocalWork& work, SyncLock lock,
                                records::StoredConfig& settings, const crypto::Key& key,
                                std::optional<records::PendingBundle>& bundle) REQUIRES(host_state_lock) {
  if (!bundle || bundle->journalState != records::kJournalApplying || !work.resume_apply) return {};
  auto apply = [&]() REQUIRES(host_state_lock) {
    // The flag is up only while the apply itself runs and is lowered on failure too, as errors
    // come back as a Status.
    host.config_sync_applying->store(true);
    Status applied = work.resume_apply(host, settings, key, *bundle);
    host.config_sync_applying->store(false);
    return applied;
  };
  Status applied;
  if (lock == SyncLock::not_held) {
    state::FairMutex& sync_lock = *host.config_sync_lock;
    // Never waits: a run holding the lock may be between its own steps, and the bundle then stays
    // as it is for a later report.
    if (!sync_lock.try_lock()) return {};
    applied = apply();
    sync_lock.unlock();
  } else {
    applied = apply();
  }
  // A failed apply goes into the settings instead of failing the report, which can then show it as
  // the last error. Only a failed save ends the report here.
  if (!applied) {
    record_sync_error(settings, applied.error());
    if (auto saved = save_stored_config(host, settings); !saved) return saved;
  }
  // The apply was given its own copy of the bundle and may have rewritten or removed the file, so
  // the file is read again rather than trusting the old value.
  auto again = read_pending_bundle(host, key);
  if (!again) return std::unexpected(again.error());
  bundle = std::move(*again);
  return {};
}

}  // namespace

// The map sorts the result by id and keeps one entry for each; a group replaces a project with the
// same id. A group with one folder fills path, with two or more paths, and with none neither of
// them.
std::vector<records::PathMapping> path_mappings(const records::StoredConfig& settings) {
  std::map<std::string, records::PathMapping> by_id;
  for (const auto& [id, folder] : settings.projectMappings) by_id[id] = records::PathMapping{id, folder, std::nullopt};
  for (const auto& [id, folders] : settings.projectGroupMappings) {
    records::PathMapping m{id, std::nullopt, std::nullopt};
    if (folders.size() == 1) m.path = folders.front();
    if (folders.size() > 1) m.paths = folders;
    by_id[id] = std::move(m);
  }
  std::vector<records::PathMapping> out;
  for (auto& [id, m] : by_id) out.push_back(std::move(m));
  return out;
}

Result<SyncStatusReport> build_status_report(state::HostState& host, const LocalWork& work, SyncLock lock)
    REQUIRES(host_state_lock) {
  auto loaded = load_stored_config(host);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return unconfigured_report();
  records::StoredConfig settings = std::move(**loaded);

  auto key = load_local_vault_key(host, settings);
  if (!key) return std::unexpected(key.error());
  // Stays unfilled while the vault is locked, so each use below must sit behind a check of locked.
  crypto::WipedKey vault_key;
  if (*key) vault_key.bytes = **key;
  const bool locked = !*key;

  std::optional<records::PendingBundle> bundle;
  std::optional<records::SyncPreview> preview;
  std::optional<records::RevisionContent> capture;
  const auto categories = domains::effective_categories(settings);
  // Captures at most once for each report: the preview and the change check share the result. With
  // no capture function it succeeds and leaves capture empty, which both users have to allow for.
  auto take_capture = [&]() -> Status {
    if (capture || !work.capture) return {};
    auto captured = work.capture(host, settings, vault_key.bytes);
    if (!captured) return std::unexpected(captured.error());
    capture = std::move(*captured);
    return {};
  };
  if (!locked) {
    auto read = read_pending_bundle(host, vault_key.bytes);
    if (!read) return std::unexpected(read.error());
    bundle = std::move(*read);
    if (auto ok = resume_interrupted_apply(host, work, lock, settings, vault_key.bytes, bundle); !ok)
      return std::unexpected(ok.error());
    if (bundle) {
      preview = domains::build_sync_preview(bundle->manifest.entities, categories);
    } else {
      if (auto ok = take_capture(); !ok) return std::unexpected(ok.error());
      preview = domains::build_sync_preview(capture ? capture->manifest.entities : std::vector<records::PortableEntity>{},
                                            categories);
    }
  }

  const bool running = host.config_sync_running->load();
  bool local_changes = false;
  // The comparison needs the digest of an earlier sync and is left out during a run, when the
  // local state may still be changing. If lastSuccessAt is set but there is no digest,
  // local_changes stays false and the status can still reach "upToDate".
  if (!running && !locked && settings.lastLocalDigest && settings.lastSuccessAt) {
    if (auto ok = take_capture(); !ok) return std::unexpected(ok.error());
    if (capture) local_changes = domains::digest_manifest(*capture) != *settings.lastLocalDigest;
  }

  // Filled last, because the resumed apply works on this same settings object and may have changed
  // it.
  SyncStatusReport r;
  r.configured = true;
  r.enabled = settings.enabled;
  r.paused = settings.paused;
  r.locked = locked;
  r.status = status_word(settings, locked, running, bundle, local_changes);
  r.endpoint = settings.connection.endpoint;
  r.region = settings.connection.region;
  r.bucket = settings.connection.bucket;
  r.prefix = settings.connection.prefix;
  r.accessKeyId = settings.connection.accessKeyId;
  r.pathStyle = settings.connection.pathStyle;
  r.deviceLabel = settings.deviceLabel;
  r.mode = settings.mode;
  r.includeSecrets = settings.includeSecrets;
  r.includeMemory = settings.includeMemory;
  r.automaticSync = settings.automaticSync;
  r.categories = settings.categories;
  r.lastRunAt = settings.lastRunAt;
  r.lastSuccessAt = settings.lastSuccessAt;
  r.lastError = settings.lastError;
  r.lastRevisionId = settings.lastRevisionId;
  if (bundle) {
    // Taken once, so the listed approvals all carry the time of this report.
    const std::string now = sync_time_text(base::now_ms());
    for (const auto& a : bundle->approvals) {
      if (a.approved) continue;
      r.pendingApprovals.push_back({a.approvalId, a.entity.domain, a.entity.entityId, a.entity.label, a.reason,
                                    a.entity.digest, now, mapping_key(a.entity.payload)});
    }
  }
  r.mappings = path_mappings(settings);
  r.preview = std::move(preview);
  return r;
}

Result<nlohmann::json> compute_sync_status(state::HostState& host, const LocalWork& work, SyncLock lock)
    REQUIRES(host_state_lock) {
  auto report = build_status_report(host, work, lock);
  if (!report) return std::unexpected(report.error());
  return records::encode(*report);
}

}  // namespace host::config_sync::engine
