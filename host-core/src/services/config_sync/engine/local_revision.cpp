/*
 * Decides which entities of a finished merge the user has to approve, then packs the merge into a
 * pending bundle. An entity is asked about when the remote side changed it or it is part of a
 * conflict, the local side does not already hold that state, and a flag or the guard rule calls
 * for consent. The bundle still carries every merged entity, the local manifest from before and
 * the conflicts, so the approvals are a selection over it and not its whole content.
 */
#include "services/config_sync/engine/local_revision.hpp"

#include <set>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/entity_keys.hpp"
#include "services/config_sync/engine/times.hpp"

namespace host::config_sync::engine {
namespace {

// A payload that is not an object, a missing member and an explicit null all count as carrying no
// key.
bool carries_key(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("portableApiKey");
  return it != payload.end() && !it->is_null();
}

}  // namespace

bool always_needs_approval(const records::PortableEntity& e, const records::RevisionManifest& local) {
  // Code, commands and prompts from another device never run here unseen.
  static constexpr std::string_view kGuarded[] = {"mcp", "skills", "subagents", "automation", "plugins", "instructions"};
  for (auto d : kGuarded)
    if (e.domain == d) return true;
  if (e.domain != "providers") return false;
  // A key sent in, or a destination change for a key this device holds, needs consent.
  if (carries_key(e.payload)) return true;
  // A conflict copy is matched to the plain local provider, so "p1:remote" is judged against "p1".
  // Without a local match, a provider that brings no key needs no approval under this rule.
  for (const auto& mine : local.entities)
    if (mine.domain == e.domain && mine.entityId == split_conflict_key(e).second)
      return mine.secretBearing || carries_key(mine.payload);
  return false;
}

records::PendingBundle build_local_revision(const records::StoredConfig& settings,
                                           const std::optional<records::RevisionManifest>& base,
                                           const records::RevisionManifest& local,
                                           const std::optional<records::RevisionManifest>& remote,
                                           const MergeResult& merged, std::string revision_id,
                                           records::ResourceMap resources) {
  const auto categories = domains::effective_categories(settings);
  const auto B = index_entities(base ? &*base : nullptr);
  const auto L = index_entities(&local);
  const auto R = index_entities(remote ? &*remote : nullptr);
  std::set<EntityKey> conflicted;
  for (const auto& c : merged.conflicts) conflicted.insert({c.domain, c.entityId});

  records::PendingBundle bundle;
  std::set<EntityKey> staged;
  for (const auto& e : merged.entities) {
    if (!domains::is_sync_domain(e.domain)) continue;
    // Only an explicit false switches a domain off here; a domain missing from the map goes on.
    if (auto on = categories.find(e.domain); on != categories.end() && !on->second) continue;
    const EntityKey key = key_of(e);
    auto r = R.find(key);
    auto b = B.find(key);
    // Without a base there is nothing to compare with, so whatever the remote lists counts as
    // changed.
    const bool remote_changed = r != R.end() && (!base || b == B.end() || !same_state(*b->second, *r->second));
    const bool new_device = r != R.end() && !base;
    const bool conflict = strip_conflict_side_suffix(e.entityId).has_value() || conflicted.contains(key);
    auto l = L.find(key);
    const bool already_local = l != L.end() && same_state(*l->second, e);
    if (!(remote_changed || conflict) || already_local) continue;
    if (!(e.requiresApproval || conflict || e.mappingRequired || always_needs_approval(e, local))) continue;
    const std::string approval_key = e.domain + ":" + e.entityId;
    // A dismissal holds for one digest only: once the entity's content digest differs, the user is
    // asked again.
    if (auto d = settings.dismissed.find(approval_key); d != settings.dismissed.end() && d->second == e.digest)
      continue;
    if (!staged.insert(key).second) continue;  // one approval per entity
    // The first matching reason wins, so a conflict on a device without a base is reported as
    // "conflict" and not "newDevice".
    std::string reason = conflict          ? "conflict"
                         : new_device      ? "newDevice"
                         : e.mappingRequired ? "mapping"
                         : e.secretBearing ? "dependency"
                                           : "securityChange";
    bundle.approvals.push_back({base::new_random_uuid(), e, std::move(reason), false});
  }

  bundle.manifest.format = std::string(kRevisionFormat);
  bundle.manifest.version = 1;
  bundle.manifest.revisionId = revision_id;
  bundle.manifest.createdAt = sync_time_text(base::now_ms());
  bundle.manifest.entities = merged.entities;
  // The ids have to be read before resources is moved into the bundle below; the same goes for
  // revision_id, which is copied into the manifest before its move.
  for (const auto& [id, bytes] : resources) bundle.manifest.resourceIds.push_back(id);
  bundle.localBefore = local;
  bundle.resources = std::move(resources);
  bundle.conflicts = merged.conflicts;
  bundle.journalState = std::string(records::kJournalStaged);
  bundle.remoteRevisionId = std::move(revision_id);
  return bundle;
}

}  // namespace host::config_sync::engine
