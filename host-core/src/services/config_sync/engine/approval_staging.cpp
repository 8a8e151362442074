/*
 * Walks the staged entities in their own order and appends an approval for those in selected
 * domains that carry an approval or mapping flag, or that the receiving rule guards, unless their
 * state matches the base.
 */
#include "services/config_sync/engine/approval_staging.hpp"

#include <set>

#include "core/base/ids.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/entity_keys.hpp"
#include "services/config_sync/engine/local_revision.hpp"

namespace host::config_sync {

void summarize_configuration_change(const records::StoredConfig& settings, const records::RevisionManifest& base,
                                    const records::RevisionManifest& staged, records::PendingBundle& bundle,
                                    bool received) {
  const auto before = engine::index_entities(&base);
  std::set<engine::EntityKey> awaiting;
  // Keys already in the bundle are loaded first, whether approved or not, so the insert below
  // refuses them as well as duplicates in the staged list.
  for (const auto& a : bundle.approvals) awaiting.insert(engine::key_of(a.entity));
  const auto categories = domains::effective_categories(settings);
  for (const auto& e : staged.entities) {
    if (!domains::domain_selected(categories, e.domain)) continue;
    // The guard rule is consulted only for received content and judges against the base.
    if (!e.requiresApproval && !e.mappingRequired && !(received && engine::always_needs_approval(e, base))) continue;
    const auto key = engine::key_of(e);
    if (auto it = before.find(key); it != before.end() && engine::same_state(*it->second, e)) continue;
    if (!awaiting.insert(key).second) continue;
    bundle.approvals.push_back({base::new_random_uuid(), e, e.mappingRequired ? "mapping" : "securityChange", false});
  }
}

}  // namespace host::config_sync
