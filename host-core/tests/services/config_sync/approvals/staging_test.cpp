// Which entities of a staged revision wait for the user, and why.
#include <gtest/gtest.h>

#include "services/config_sync/engine/approval_staging.hpp"
#include "services/config_sync/domains/digest.hpp"

namespace host::config_sync {
namespace {

using records::PortableEntity;

// Two entities built with the same id and different names stand for one entity before and after a
// change, since the name is the only thing in the payload.
PortableEntity entity(std::string domain, std::string id, std::string name, bool approval, bool mapping) {
  return domains::portable_entity_from_owned(domain, id, id, {{"name", name}}, approval, false, mapping, {});
}

// The entity comes in by value, so the caller's copy stays live and can still stand in the base.
// Nothing but the flag changes: payload and digest remain those of the live entity.
PortableEntity deleted(PortableEntity e) {
  e.deleted = true;
  return e;
}

records::RevisionManifest manifest(std::vector<PortableEntity> entities) {
  return {"yorl-work-config-revision", 1, "r", {}, "2026-12-01T00:00:00Z", std::move(entities), {}};
}

TEST(Staging, ApprovalsForChangedSensitiveAndMappedEntities) {
  records::StoredConfig settings;
  // "mcp" is switched off, and the new mcp entity below gets no approval although it asks for both
  // approval and mapping. Domains missing from the map still count as on.
  settings.categories = {{"mcp", false}};
  const auto same = entity("plugins", "plugin:same", "S", true, false);
  const auto gone = entity("plugins", "plugin:gone", "G", true, false);
  const auto both = entity("instructions", "instructions:project:p", "I", true, true);
  const auto fresh = entity("providers", "provider:new", "N", true, false);
  const auto plain = entity("plugins", "plugin:plain", "P", false, false);
  const auto off = entity("mcp", "mcp:m", "M", true, true);
  const auto changed = entity("plugins", "plugin:changed", "after", true, false);
  // The base lacks the instructions, provider and mcp entities, so those three arrive as new ones.
  // "same" and "plain" are identical on both sides and must stay out of the approvals.
  const auto base = manifest({same, gone, plain, entity("plugins", "plugin:changed", "before", true, false)});
  const auto staged = manifest({same, deleted(gone), both, fresh, plain, off, changed});

  records::PendingBundle bundle;
  summarize_configuration_change(settings, base, staged, bundle);
  struct Want {
    std::string id, reason;
    bool deleted;
  };
  // The order is that of the staged manifest, and the loop below compares by index. The
  // instructions entity carries both flags and gets the reason "mapping", so mapping wins over the
  // security reason.
  const std::vector<Want> want{{"plugin:gone", "securityChange", true},
                               {"instructions:project:p", "mapping", false},
                               {"provider:new", "securityChange", false},
                               {"plugin:changed", "securityChange", false}};
  ASSERT_EQ(bundle.approvals.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& a = bundle.approvals[i];
    EXPECT_EQ(a.entity.entityId, want[i].id);
    EXPECT_EQ(a.reason, want[i].reason) << want[i].id;
    EXPECT_EQ(a.entity.deleted, want[i].deleted) << want[i].id;
    EXPECT_FALSE(a.approved);
    EXPECT_EQ(a.approvalId.size(), 36u);
  }
  EXPECT_NE(bundle.approvals[0].approvalId, bundle.approvals[1].approvalId);

  // Staging again adds nothing: every entity already has its approval, settled or not.
  bundle.approvals[0].approved = true;
  // The copy is taken after one approval has been settled, so the comparison also proves that the
  // settled flag, the approval ids and the order survive a second run.
  const auto again = bundle;
  summarize_configuration_change(settings, base, staged, bundle);
  EXPECT_EQ(bundle, again);
}

}  // namespace
}  // namespace host::config_sync
