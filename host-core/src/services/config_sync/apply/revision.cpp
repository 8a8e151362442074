#include "services/config_sync/apply/revision.hpp"

#include <map>
#include <set>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/apply/entity.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/domains_capture/capture.hpp"
#include "services/config_sync/engine/entity_keys.hpp"
#include "services/config_sync/engine/local_revision.hpp"
#include "services/config_sync/engine/resolutions.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/times.hpp"

namespace host::config_sync::apply {
namespace {

using engine::EntityKey;
using records::PortableEntity;
using records::RevisionManifest;

// `agreed`: changed here while the run worked, but what the run published is what it found
// here, so that state is the new base and the change waits for the next run.
enum class Decision { write, in_place, agreed, leave };

// The plain id of a conflict copy. An id that merely ends in ":local" or ":remote" (a plug-in
// named "local") is no copy: a copy comes with its sibling or with the merge's conflict.
std::optional<std::string> copy_of(const records::PendingBundle& bundle, const PortableEntity& e) {
  auto plain = engine::strip_conflict_side_suffix(e.entityId);
  if (!plain) return std::nullopt;
  for (const auto& c : bundle.conflicts)
    if (c.domain == e.domain && c.entityId == *plain) return plain;
  const std::string sibling =
      *plain + std::string(e.entityId.ends_with(engine::kLocalSuffix) ? engine::kRemoteSuffix : engine::kLocalSuffix);
  for (const auto& other : bundle.manifest.entities)
    if (other.domain == e.domain && other.entityId == sibling) return plain;
  return std::nullopt;
}

EntityKey base_key(const records::PendingBundle& bundle, const PortableEntity& e) {
  return {e.domain, copy_of(bundle, e).value_or(e.entityId)};
}

// B is the entity when the merge was computed (none: absent here), L the entity now, E the
// merged one.
Decision plan(const PortableEntity& e, const PortableEntity* b, const PortableEntity* l) {
  const bool changed_here = b && !b->deleted ? !l || !engine::same_state(*l, *b) : l != nullptr;
  if (changed_here) {
    // The local change wins; whether it is the next run's local change or a conflict depends on
    // whether this revision carried what was here at the merge or another device's change.
    const bool carried_local = b ? engine::same_state(e, *b) : e.deleted;
    return carried_local ? Decision::agreed : Decision::leave;
  }
  if (!b) return Decision::write;
  if (e.deleted && b->deleted) return Decision::in_place;
  return engine::same_state(e, *b) ? Decision::in_place : Decision::write;
}

Result<records::RevisionContent> capture(state::HostState& host, const records::StoredConfig& settings,
                                         const crypto::Key& key) REQUIRES(host_state_lock) {
  return domains_capture::capture_for_settings(host, settings, key);
}

records::PendingApproval* approval_for(std::vector<records::PendingApproval>& approvals, const PortableEntity& e) {
  for (auto& a : approvals)
    if (a.entity.domain == e.domain && a.entity.entityId == e.entityId) return &a;
  return nullptr;
}

// The failures that wait for the user instead of ending the apply.
std::optional<std::string> approval_reason(const Error& error) {
  if (error.message.starts_with("CONFIG_SYNC_DEPENDENCY")) return "dependency";
  if (error.message.starts_with("CONFIG_SYNC_MAPPING_REQUIRED")) return "mapping";
  return std::nullopt;
}

void await_approval(records::PendingBundle& bundle, const PortableEntity& e, std::string reason) {
  if (auto* a = approval_for(bundle.approvals, e)) {
    a->approved = false;
    a->reason = std::move(reason);
    return;
  }
  bundle.approvals.push_back({base::new_random_uuid(), e, std::move(reason), false});
}

// The shared revision moves forward only by what was written or found in place; a conflict
// copy lands under its plain id.
RevisionManifest next_shared(const std::optional<RevisionManifest>& shared_base, const records::PendingBundle& bundle,
                             const std::set<EntityKey>& applied) {
  const RevisionManifest& merged = bundle.manifest;
  std::map<EntityKey, PortableEntity> entities;
  if (shared_base)
    for (const auto& e : shared_base->entities) entities[engine::key_of(e)] = e;
  for (const auto& e : merged.entities) {
    if (!applied.contains(engine::key_of(e))) continue;
    PortableEntity copy = e;
    if (auto plain = copy_of(bundle, copy)) {
      copy.entityId = std::move(*plain);
      domains::refresh_entity_digest(copy);
    }
    entities[engine::key_of(copy)] = std::move(copy);
  }
  RevisionManifest out{std::string(engine::kRevisionFormat),
                       1,
                       merged.revisionId,
                       merged.parents,
                       merged.createdAt,
                       {},
                       merged.resourceIds};
  for (auto& [k, e] : entities) out.entities.push_back(std::move(e));
  return out;
}

}  // namespace

Status apply_remote_revision(state::HostState& host, records::StoredConfig& settings, const crypto::Key& key,
                             const std::optional<RevisionManifest>& shared_base, const RevisionManifest& local_before,
                             records::PendingBundle bundle) REQUIRES(host_state_lock) {
  const auto before = engine::index_entities(&local_before);
  std::vector<PortableEntity> queue = bundle.manifest.entities;
  sort_for_apply(queue);
  const auto categories = domains::effective_categories(settings);
  std::set<EntityKey> applied;
  // Merged entities that the shared base takes although nothing was written.
  std::set<EntityKey> agreed;
  // Base keys of entities changed here since the merge: what the next run starts from.
  std::set<EntityKey> changed_here;

  for (const auto& e : queue) {
    if (!domains::domain_selected(categories, e.domain)) continue;
    if (auto it = settings.dismissed.find(e.domain + ":" + e.entityId);
        it != settings.dismissed.end() && it->second == e.digest)
      continue;
    if (const auto* a = approval_for(bundle.approvals, e); a && !a->approved) continue;
    auto now = capture(host, settings, key);
    if (!now) return std::unexpected(now.error());
    const auto current = engine::index_entities(&now->manifest);
    const EntityKey k = base_key(bundle, e);
    const auto b = before.find(k);
    const auto l = current.find(k);
    switch (plan(e, b == before.end() ? nullptr : b->second, l == current.end() ? nullptr : l->second)) {
      case Decision::agreed:
        agreed.insert(engine::key_of(e));
        changed_here.insert(k);
        continue;
      case Decision::leave:
        changed_here.insert(k);
        continue;
      case Decision::in_place:
        applied.insert(engine::key_of(e));
        continue;
      case Decision::write:
        break;
    }
    auto written = apply_portable_entity(host, settings, bundle, e);
    if (written) {
      applied.insert(engine::key_of(e));
      continue;
    }
    auto reason = approval_reason(written.error());
    if (!reason) return written;
    await_approval(bundle, e, std::move(*reason));
  }

  engine::record_resolved_conflicts(settings, bundle, applied);
  std::set<EntityKey> in_shared = applied;
  in_shared.insert(agreed.begin(), agreed.end());
  const RevisionManifest shared = next_shared(shared_base, bundle, in_shared);
  std::vector<records::PendingApproval> open;
  for (const auto& a : bundle.approvals)
    if (!a.approved) open.push_back(a);

  auto after = capture(host, settings, key);
  if (!after) return std::unexpected(after.error());
  auto base = engine::read_base_state(host, key);
  if (!base) return std::unexpected(base.error());
  std::set<EntityKey> selected;
  for (const auto& e : bundle.manifest.entities)
    if (applied.contains(engine::key_of(e))) selected.insert(base_key(bundle, e));
  std::optional<RevisionManifest> observed_before;
  if (*base) observed_before = (*base)->observed;
  RevisionManifest observed = engine::overlay_selected_entities(observed_before, after->manifest, selected);
  std::set<EntityKey> agreed_here;
  for (const auto& e : bundle.manifest.entities)
    if (agreed.contains(engine::key_of(e))) agreed_here.insert(base_key(bundle, e));
  if (!agreed_here.empty())
    observed.entities = engine::overlay_selected_entities(observed, local_before, agreed_here).entities;
  if (auto st = engine::write_base_state(host, key, shared, observed); !st) return st;

  // The digest of what this apply took into account: a change made here meanwhile stays a
  // local change for the next run to publish.
  records::RevisionContent seen = *after;
  if (!changed_here.empty())
    seen.manifest.entities = engine::overlay_selected_entities(after->manifest, local_before, changed_here).entities;
  settings.lastLocalDigest = domains::digest_manifest(seen);
  settings.localChangeSeenAt.reset();
  settings.lastSuccessAt = engine::sync_time_text(base::now_ms());
  settings.lastRevisionId = bundle.remoteRevisionId;
  engine::clear_sync_error(settings);
  if (auto st = engine::save_stored_config(host, settings); !st) return st;

  if (open.empty()) return engine::remove_pending_bundle(host);
  bundle.approvals = std::move(open);
  bundle.journalState = std::string(records::kJournalStaged);
  // What the open approvals are applied against later: the state at the merge, moved on by
  // what this apply wrote or found in place. Against the merge alone, an entity written here
  // would look changed here since, and its old state would go into the recorded digest.
  RevisionManifest planned = local_before;
  planned.entities = engine::overlay_selected_entities(local_before, after->manifest, selected).entities;
  bundle.localBefore = std::move(planned);
  return engine::write_pending_bundle(host, key, bundle);
}

Status apply_against_local_base(state::HostState& host, records::StoredConfig& settings, const crypto::Key& key,
                                records::PendingBundle bundle) REQUIRES(host_state_lock) {
  auto base = engine::read_base_state(host, key);
  if (!base) return std::unexpected(base.error());
  RevisionManifest local_before{std::string(engine::kRevisionFormat), 1, "", {}, "", {}, {}};
  std::optional<RevisionManifest> shared_base;
  if (*base) shared_base = (*base)->shared;
  if (bundle.localBefore)
    local_before = *bundle.localBefore;
  else if (shared_base)
    local_before = *shared_base;
  return apply_remote_revision(host, settings, key, shared_base, local_before, std::move(bundle));
}

}  // namespace host::config_sync::apply
