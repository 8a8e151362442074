// Logical ids of a payload turned into this device's folders.
#include "services/config_sync/apply/mapping.hpp"
#include "fixture.hpp"

namespace host::config_sync::apply::test {
namespace {

class Mapping : public ApplyTest {};

TEST_F(Mapping, LogicalIdsResolveThroughThisDevicesMappings) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  config.projectMappings = {{"p1", c}, {"only-project", a}};
  // Three kinds of group: two folders that exist, no folder at all, and one whose second folder
  // was never created.
  config.projectGroupMappings = {{"g1", {a, b}}, {"empty", {}}, {"gone", {a, home / "removed"}}};
  // With g1 as {a, b}, position 1 gives b and 2 is past the end, while -1 and 1.5 are no usable
  // positions and give the first folder, a. The group "empty" fails although p1 next to it is
  // mapped, and "gone" fails although its first folder exists.
  struct Case {
    json payload;
    std::optional<std::string> root;  // none: no folder
    std::string error;
  } cases[] = {
      {json::object(), std::nullopt, ""},
      {{{"projectLogicalId", 7}}, std::nullopt, ""},
      // A group mapping of a later member wins over a project mapping of an earlier one.
      {{{"projectLogicalId", "p1"}, {"logicalId", "g1"}}, a, ""},
      {{{"projectLogicalId", "p1"}, {"projectGroupLogicalId", "g1"}}, a, ""},
      {{{"logicalId", "p1"}}, c, ""},
      {{{"projectLogicalId", "unmapped"}, {"workspaceProjectLogicalId", "only-project"}}, a, ""},
      {{{"projectGroupLogicalId", "g1"}, {"projectRootPosition", 1}}, b, ""},
      {{{"projectGroupLogicalId", "g1"}, {"projectRootPosition", -1}}, a, ""},
      {{{"projectGroupLogicalId", "g1"}, {"projectRootPosition", 1.5}}, a, ""},
      {{{"projectGroupLogicalId", "g1"}, {"projectRootPosition", 2}}, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: project root mapping is incomplete"},
      {{{"projectLogicalId", "unmapped"}}, std::nullopt, "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped"},
      {{{"projectGroupLogicalId", "empty"}, {"projectLogicalId", "p1"}}, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped"},
      {{{"projectGroupLogicalId", "gone"}}, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
  };
  for (const auto& c : cases) {
    auto root = resolve_project_root(config, c.payload);
    // A case expects either an error or a result, and the result may be "no folder", which is a
    // success and not a failure.
    if (!c.error.empty()) {
      ASSERT_FALSE(root) << c.payload;
      EXPECT_EQ(root.error().message, c.error) << c.payload;
      continue;
    }
    ASSERT_TRUE(root) << c.payload << root.error().message;
    EXPECT_EQ(*root, c.root) << c.payload;
  }
  // Without a position the whole group comes back, in the order of the mapping.
  EXPECT_EQ(resolve_project_folders(config, {{"projectGroupLogicalId", "g1"}}).value(),
            (std::vector<std::string>{a, b}));
}

// The mapping stays the same throughout and only the disk changes, so each call has to look at the
// folder again and cannot rely on an earlier answer.
TEST_F(Mapping, AFolderMappedAgainAfterItWentAwayResolves) {
  const std::string a = folder("a");
  config.projectMappings = {{"p", a}};
  std::filesystem::remove(a);
  EXPECT_FALSE(resolve_project_root(config, {{"projectLogicalId", "p"}}));
  // Existence is not enough: a plain file at the mapped path is refused too.
  host::test::write_all(a, "a file of that name is no folder");
  EXPECT_FALSE(resolve_project_root(config, {{"projectLogicalId", "p"}}));
  std::filesystem::remove(a);
  std::filesystem::create_directories(a);
  EXPECT_EQ(resolve_project_root(config, {{"projectLogicalId", "p"}}).value(), a);
}

}  // namespace
}  // namespace host::config_sync::apply::test
