/*
 * Sets and clears a skill's group through set_skill_group, then checks the stored value by looking
 * the skill up again and by reading the groups file. The fixture points the agents folder at a
 * temporary one through an environment variable, which TearDown removes so that later tests in the
 * process do not see it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

struct Groups : ::testing::Test {
  test::TempDir data, agents;
  State state = agent_capabilities::load_capability_state(data.path());
  std::string groups_file = data.path() + "/agent-capabilities/skill-groups.json";

  void SetUp() override {
    ::setenv("YORL_VODE_AGENTS_DIR", agents.path().c_str(), 1);
    std::filesystem::create_directories(agents.path() + "/skills");
    test::write_all(agents.path() + "/skills/review.md", "---\nname: review\n---\nSteps\n");
  }
  void TearDown() override { ::unsetenv("YORL_VODE_AGENTS_DIR"); }
  Result<std::optional<records::UserSkill>> set(std::string_view id, std::string_view group) {
    return set_skill_group(state, id, group, std::nullopt, std::nullopt);
  }
};

TEST_F(Groups, NamesAreTrimmedCheckedAndClearedWhenBlank) {
  // The rows run in order on one state, so a refused row expects the value left by the row before
  // it: the 41-character name leaves the 40 g's in place. The final blank name clears the group.
  const struct {
    std::string group;
    std::optional<std::string> stored;
    std::string error;
  } cases[] = {
      {"  Tools  ", "Tools", ""},
      {std::string(40, 'g'), std::string(40, 'g'), ""},
      {std::string(41, 'g'), std::string(40, 'g'), "SKILL_INVALID: group exceeds 40 characters"},
      {"Too\x7fls", std::string(40, 'g'), "SKILL_INVALID: group contains control characters"},
      {"Tab\tbed", std::string(40, 'g'), "SKILL_INVALID: group contains control characters"},
      {"Ünïcødé", "Ünïcødé", ""},
      {"   ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = set("review", c.group);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.group;
    auto found = find_skill(state, "review", std::nullopt, std::nullopt);
    // The lookup can fail, or succeed without finding a skill, so both layers are checked.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->group, c.stored) << c.group;
  }
  // Clearing removes the entry but keeps the file, with an empty map.
  EXPECT_EQ(test::read_all(groups_file), "{\n  \"values\": {}\n}");
}

TEST_F(Groups, AnUnknownSkillGetsNoneAndNothingIsStored) {
  auto r = set("nobody", "Tools");
  ASSERT_TRUE(r);
  // An unknown id is not an error: the call succeeds and holds no skill.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(state.skill_groups.file.values.empty());
  EXPECT_FALSE(std::filesystem::exists(groups_file));
}

}  // namespace
}  // namespace host::user_skills
