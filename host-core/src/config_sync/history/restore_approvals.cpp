#include "config_sync/domains/domains.hpp"
#include "config_sync/engine/local_revision.hpp"
#include "config_sync/history/history.hpp"
#include "base/ids.hpp"

namespace host::config_sync {

void add_restore_approvals(const records::StoredConfig& settings, const records::RevisionManifest& local,
                           const records::RevisionManifest& restored, records::PendingBundle& bundle) {
  const auto categories = domains::effective_categories(settings);
  auto same = [](const records::PortableEntity& a, const records::PortableEntity& b) {
    return a.domain == b.domain && a.entityId == b.entityId;
  };
  for (const auto& e : restored.entities) {
    if (!domains::domain_selected(categories, e.domain)) continue;
    // The rule a received revision is staged by: a restore brings another time's content in
    // just as another device would.
    if (!(e.requiresApproval || e.mappingRequired || engine::always_needs_approval(e, local))) continue;
    bool unchanged = false;
    for (const auto& mine : local.entities) unchanged = unchanged || (same(mine, e) && mine.digest == e.digest);
    if (unchanged) continue;
    bool waiting = false;
    for (const auto& a : bundle.approvals) waiting = waiting || same(a.entity, e);
    if (waiting) continue;
    bundle.approvals.push_back({base::new_random_uuid(), e, e.mappingRequired ? "mapping" : "securityChange", false});
  }
}

}  // namespace host::config_sync
