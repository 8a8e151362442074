/*
 * Settles one pending approval by loading the settings, vault key and pending bundle, checking the
 * user's choice against them, and storing the outcome. Approving marks the entry, turns down the
 * other side of a conflict, stores the bundle as applying and then runs the apply, releasing the
 * state lock between these steps. Rejecting does its work under one hold of the lock and writes no
 * entity. Both work on in-memory copies, so a decision counts only once the bundle and the
 * settings have been written back.
 */
#include "services/config_sync/approvals/settle.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/config_sync/apply/revision.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains_capture/capture.hpp"
#include "services/config_sync/engine/entity_keys.hpp"
#include "services/config_sync/engine/local_revision.hpp"
#include "services/config_sync/engine/resolutions.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/handlers/vault_material.hpp"

namespace host::config_sync::approvals {
namespace {

using nlohmann::json;
using records::PendingApproval;
using records::PortableEntity;
using records::RevisionManifest;

// The digest pins the decision to the entity content the user was shown. If the pending entity has
// a different digest by now, the request fails as stale instead of settling something unseen.
struct Choice {
  std::string approval_id;
  std::string digest;
};

Result<Choice> read_choice(const records::SyncApprovalParams& params) {
  const auto& id = params.approval_id;
  if (!id) return sync_fail("CONFIG_SYNC_INVALID: approvalId is required");
  const auto& digest = params.digest;
  if (!digest) return sync_fail("CONFIG_SYNC_INVALID: approval digest is required");
  return Choice{*id, *digest};
}

// Holds copies, not references into the host state, so it can be used after the lock is released.
// Changes to it reach disk only through the explicit write and save calls.
struct Pending {
  records::StoredConfig settings;
  crypto::WipedKey key;
  records::PendingBundle bundle;
};

// The caller holds the HostState lock.
Result<Pending> load_pending(state::HostState& host) REQUIRES(host_state_lock) {
  Pending out;
  auto settings = engine::load_stored_config(host);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!*settings) return sync_fail("CONFIG_SYNC_INVALID: sync is not configured");
  out.settings = std::move(**settings);
  auto key = engine::load_local_vault_key(host, out.settings);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return sync_fail("CONFIG_SYNC_LOCKED: backup vault is locked");
  // The key is copied into the WipedKey holder and the loaded copy is wiped at once, so only the
  // holder's bytes remain in use here.
  out.key.bytes = **key;
  crypto::wipe(**key);
  auto bundle = engine::read_pending_bundle(host, out.key.bytes);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  if (!*bundle) return sync_fail("CONFIG_SYNC_INVALID: approval is no longer pending");
  out.bundle = std::move(**bundle);
  return out;
}

// The iterator is valid only until the vector is changed or replaced, and equals end() when the id
// is not pending.
std::vector<PendingApproval>::iterator find_approval(std::vector<PendingApproval>& approvals, const std::string& id) {
  return std::find_if(approvals.begin(), approvals.end(), [&](const PendingApproval& a) { return a.approvalId == id; });
}

// One digest is kept per domain and entity id, and a later dismissal overwrites it. The apply
// skips an entity only while its digest equals this one, so the same entity with new content is
// considered again.
void dismiss(records::StoredConfig& settings, const PortableEntity& e) {
  settings.dismissed[e.domain + ":" + e.entityId] = e.digest;
}

// Choosing one side of a conflict turns the other side down.
void drop_other_sides(Pending& p, const PortableEntity& chosen) {
  // An id without a conflict suffix has no other side, so nothing is dropped. With one, choosing
  // "x:local" dismisses "x:remote" in the same domain, while "x:remote" in another domain stays
  // pending.
  const auto plain = engine::strip_conflict_side_suffix(chosen.entityId);
  if (!plain) return;
  std::vector<PendingApproval> kept;
  for (auto& a : p.bundle.approvals) {
    const auto other = engine::strip_conflict_side_suffix(a.entity.entityId);
    if (a.entity.entityId != chosen.entityId && a.entity.domain == chosen.domain && other && *other == *plain) {
      dismiss(p.settings, a.entity);
      continue;
    }
    kept.push_back(std::move(a));
  }
  // Replacing the vector invalidates iterators and references into the old one, which is why
  // `chosen` must not refer to one of its elements.
  p.bundle.approvals = std::move(kept);
}

// What the apply compares each entity with to see whether it changed here since the merge.
// Approved entities take what the device holds now: the user chose them over it. The rest keep
// the state they were merged against, so a local edit made since then is not undone.
RevisionManifest planning_state(const Pending& p, const std::optional<RevisionManifest>& shared_base,
                                const RevisionManifest& now) {
  // A bundle that has been through an apply with approvals left open carries its own localBefore,
  // which is newer than the shared base. The shared base serves only when there is none.
  std::optional<RevisionManifest> staged = p.bundle.localBefore;
  if (!staged) staged = shared_base;
  std::set<engine::EntityKey> approved;
  for (const auto& a : p.bundle.approvals) {
    if (!a.approved) continue;
    approved.insert(engine::key_of(a.entity));
    // The apply looks a conflict copy up under its plain id, so the entity's own key alone would
    // not be enough; the key from split_conflict_key is added beside it.
    approved.insert(engine::split_conflict_key(a.entity));
  }
  return engine::overlay_selected_entities(staged, now, approved);
}

}  // namespace

Result<json> approve(const handlers::RequestScope& scope, const records::SyncApprovalParams& params, const ChangedNotice& changed) {
  auto sync = handlers::SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto choice = read_choice(params);
  if (!choice) return std::unexpected(std::move(choice.error()));

  // The guard lives only inside the lambda, so the lock is released as soon as the copies are
  // made. The checks that follow need no host state.
  Result<Pending> loaded = [&]() -> Result<Pending> {
    auto guard = handlers::lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return load_pending(**guard);
  }();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Pending& p = *loaded;

  auto it = find_approval(p.bundle.approvals, choice->approval_id);
  if (it == p.bundle.approvals.end()) return sync_fail("CONFIG_SYNC_INVALID: approval is not pending");
  if (it->entity.digest != choice->digest) return sync_fail("CONFIG_SYNC_CONFLICT: approval digest is stale");
  it->approved = true;
  const PortableEntity chosen = it->entity;  // the list below is rebuilt
  drop_other_sides(p, chosen);
  // The applying state is stored before the first entity is written. If the apply is interrupted,
  // the bundle on disk still says which work to resume, with this approval already marked.
  p.bundle.journalState = std::string(records::kJournalApplying);

  std::optional<RevisionManifest> shared_base;
  records::RevisionContent now;
  {
    auto guard = handlers::lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto ok = engine::write_pending_bundle(**guard, p.key.bytes, p.bundle); !ok)
      return std::unexpected(std::move(ok.error()));
    // Saved before the apply so that the dismissal of the other conflict side is kept even when
    // the apply fails.
    if (auto ok = engine::save_stored_config(**guard, p.settings); !ok) return std::unexpected(std::move(ok.error()));
    auto base = engine::read_baseline(**guard, p.key.bytes);
    if (!base) return std::unexpected(std::move(base.error()));
    shared_base = std::move(*base);
    // The capture uses the settings just saved and supplies the current state of the approved
    // entities for the planning step.
    auto captured = domains_capture::capture_for_settings(**guard, p.settings, p.key.bytes);
    if (!captured) return std::unexpected(std::move(captured.error()));
    now = std::move(*captured);
  }
  const RevisionManifest before = planning_state(p, shared_base, now.manifest);

  {
    auto guard = handlers::lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The lock was free between the capture and this call, so a local edit may have slipped in.
    // The apply captures again and compares with `before`; an entity that differs counts as
    // changed here and is not overwritten. It also gets its own copy of the bundle and writes any
    // approvals still open back as staged.
    if (auto ok = apply::apply_remote_revision(**guard, p.settings, p.key.bytes, shared_base, before, p.bundle); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  auto guard = handlers::lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto report = handlers::report(scope, **guard);
  // The notice is sent only when the report could be built, and it runs while the state lock is
  // still held. A failed report returns an error although the apply is already stored.
  if (report) changed(*report);
  return report;
}

// The lock is held from loading to reporting, so no other holder can change the bundle or settings
// between the digest check and the writes.
Result<json> reject(const handlers::RequestScope& scope, const records::SyncApprovalParams& params, const ChangedNotice& changed) {
  auto sync = handlers::SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto choice = read_choice(params);
  if (!choice) return std::unexpected(std::move(choice.error()));
  auto guard = handlers::lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::HostState& host = **guard;
  auto loaded = load_pending(host);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Pending& p = *loaded;

  auto it = find_approval(p.bundle.approvals, choice->approval_id);
  if (it == p.bundle.approvals.end()) return sync_fail("CONFIG_SYNC_INVALID: approval is not pending");
  if (it->entity.digest != choice->digest) return sync_fail("CONFIG_SYNC_CONFLICT: approval digest is stale");
  // The dismissal has to come first, because erasing the entry invalidates `it`.
  dismiss(p.settings, it->entity);
  p.bundle.approvals.erase(it);

  // With the last approval gone there is nothing left to settle and the pending file is removed;
  // otherwise the shortened bundle replaces it. If this fails, the function returns before the
  // dismissal is saved.
  const Status files = p.bundle.approvals.empty() ? engine::remove_pending_bundle(host)
                                                  : engine::write_pending_bundle(host, p.key.bytes, p.bundle);
  if (!files) return std::unexpected(std::move(files.error()));
  if (auto ok = engine::save_stored_config(host, p.settings); !ok) return std::unexpected(std::move(ok.error()));
  auto report = handlers::report(scope, host);
  if (report) changed(*report);
  return report;
}

}  // namespace host::config_sync::approvals
