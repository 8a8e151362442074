// Which restored entities wait for the user before a restore changes this installation.
#include <gtest/gtest.h>

#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/approval_staging.hpp"

namespace host::config_sync {
namespace {

using nlohmann::json;
using records::PortableEntity;

PortableEntity entity(std::string domain, std::string id, json payload, bool requires_approval = false,
                      bool mapping = false) {
  return domains::portable_entity_from_owned(domain, id, id, std::move(payload), requires_approval, false, mapping, {});
}

records::RevisionManifest revision(std::vector<PortableEntity> entities) {
  return {"yorl-work-config-revision", 1, "rev", {}, "2026-12-01T00:00:00+00:00", std::move(entities), {}};
}

TEST(RestoreApprovals, AskOnlyForWhatWouldChangeSomethingGuarded) {
  const auto tools = entity("mcp", "mcp:tools", {{"command", "tools-server"}});
  const auto keyed = entity("providers", "provider:p", {{"name", "P"}, {"portableApiKey", "k"}});
  const auto project = entity("instructions", "project:x", {{"text", "t"}}, false, true);
  const auto theme = entity("application", "application", {{"theme", "light"}});
  const auto flagged = entity("automation", "automation:t", {{"title", "T"}}, true);
  struct Case {
    const char* name;
    std::vector<PortableEntity> restored, local;
    json categories;
    std::vector<std::pair<std::string, std::string>> expected;  // entity id, reason
  } cases[] = {
      {"guarded domain", {tools}, {}, json::object(), {{"mcp:tools", "securityChange"}}},
      {"carried key", {keyed}, {}, json::object(), {{"provider:p", "securityChange"}}},
      {"needs a mapping", {project}, {}, json::object(), {{"project:x", "mapping"}}},
      {"sender asks", {flagged}, {}, json::object(), {{"automation:t", "securityChange"}}},
      {"plain preference", {theme}, {}, json::object(), {}},
      {"already here unchanged", {tools}, {tools}, json::object(), {}},
      {"here but different", {tools}, {entity("mcp", "mcp:tools", {{"command", "other"}})}, json::object(),
       {{"mcp:tools", "securityChange"}}},
      {"category not synced", {tools}, {}, {{"mcp", false}}, {}},
  };
  for (const auto& c : cases) {
    records::StoredConfig settings;
    for (auto& [name, on] : c.categories.items()) settings.categories[name] = on.get<bool>();
    records::PendingBundle bundle;
    summarize_configuration_change(settings, revision(c.local), revision(c.restored), bundle, true);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : bundle.approvals) {
      got.emplace_back(a.entity.entityId, a.reason);
      EXPECT_FALSE(a.approved) << c.name;
      EXPECT_EQ(a.approvalId.size(), 36u) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(RestoreApprovals, AnEntityAlreadyWaitingIsNotAskedTwice) {
  const auto tools = entity("mcp", "mcp:tools", {{"command", "tools-server"}});
  records::PendingBundle bundle;
  bundle.approvals.push_back({"a1", tools, "newDevice", false});
  summarize_configuration_change({}, revision({}), revision({tools}), bundle, true);
  ASSERT_EQ(bundle.approvals.size(), 1u);
  EXPECT_EQ(bundle.approvals[0].reason, "newDevice");
}

}  // namespace
}  // namespace host::config_sync
