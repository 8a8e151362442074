#include "rpc/request_params.hpp"

#include <gtest/gtest.h>

#include "rpc/errors.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using agent_capabilities::CapabilityLevel;

using Refusal = std::pair<std::int64_t, std::string>;

template <typename T>
Refusal refusal(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  RpcError e = to_rpc_error(r.error());
  return {e.code, e.error_code() + " " + e.message};
}

TEST(RequestParams, IdAndGoalSession) {
  EXPECT_EQ(*require_id_param(Json{{"id", ""}}), "");
  EXPECT_EQ(refusal(require_id_param(Json{{"id", 5}})), Refusal(1002, "INVALID_PARAMS id required"));
  EXPECT_EQ(refusal(require_id_param(Json::array())).second, "INVALID_PARAMS id required");

  EXPECT_EQ(*require_goal_session_id(Json{{"sessionId", " native-kiv"}}), " native-kiv");
  EXPECT_EQ(refusal(require_goal_session_id(Json{{"sessionId", "native-kiv:x"}})).second,
            "INVALID_PARAMS native Kiv sessions keep no Desktop goal run");
  EXPECT_EQ(refusal(require_goal_session_id(Json{{"sessionId", "  "}})).second, "INVALID_PARAMS sessionId required");

  EXPECT_EQ(parse_plan_goal_kind("goal"), ApprovalKind::goal);
  EXPECT_FALSE(parse_plan_goal_kind("Plan"));
}

TEST(RequestParams, ActivationScopeAndRecordInputs) {
  auto projects = parse_activation_scope_param(Json{{"mode", "projects"}, {"projects", {"/p"}}});
  ASSERT_TRUE(projects);
  EXPECT_EQ(projects->mode, records::ActivationMode::projects);
  EXPECT_EQ(projects->projects, std::vector<std::string>{"/p"});
  auto global = parse_activation_scope_param(Json::object());
  ASSERT_TRUE(global);
  EXPECT_EQ(global->mode, records::ActivationMode::global);
  EXPECT_EQ(refusal(parse_activation_scope_param(Json{{"scope", nullptr}})).first, 1002);

  auto skill = skills_rpc::parse_skill_input(Json{{"skill", {{"name", "n"}}}});
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "n");
  auto bare = parse_subagent_input_param(Json{{"name", "a"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "a");
  EXPECT_EQ(refusal(parse_subagent_input_param(Json{{"name", 3}})).first, 1002);
}

TEST(RequestParams, CapabilityLevels) {
  auto query = parse_capability_level(Json::object());
  ASSERT_TRUE(query);
  EXPECT_EQ(query->level, CapabilityLevel::global);
  EXPECT_EQ(refusal(parse_capability_level(Json{{"level", "project"}, {"projectPath", " "}})),
            Refusal(1018, "CAPABILITY_INVALID projectPath required for project capability queries"));
  EXPECT_EQ(refusal(parse_capability_level(Json{{"level", "Global"}})).second,
            "CAPABILITY_INVALID CAPABILITY_INVALID: unknown level \"Global\"");

  EXPECT_EQ(refusal(parse_capability_target_param(Json{{"from", {{"level", 1}}}}, "from")).second,
            "INVALID_PARAMS from.level must be 'global' or 'project'");
  EXPECT_EQ(refusal(parse_capability_target_param(Json::object(), "from")).second, "INVALID_PARAMS from required");
  auto target = parse_capability_target_param(Json{{"to", {{"level", "project"}, {"projectPath", "C:\\work\\app\\"}}}}, "to");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->projectPath, "C:/work/app");
  EXPECT_EQ(refusal(parse_capability_target_param(Json{{"to", {{"level", "project"}}}}, "to")).first, 1018);

  // The single-skill level keeps the plain parameter code.
  EXPECT_EQ(refusal(skills_rpc::parse_level_param(Json{{"level", "both"}})).first, 1002);
  EXPECT_FALSE(*skills_rpc::parse_level_param(Json{{"level", 2}}));
}

TEST(RequestParams, ThinkingAndInheritance) {
  EXPECT_FALSE(*parse_thinking_level_param(Json{{"thinkingLevel", nullptr}}));
  EXPECT_EQ(*parse_thinking_level_param(Json{{"thinkingLevel", "xhigh"}}), "xhigh");
  EXPECT_EQ(refusal(parse_thinking_level_param(Json{{"thinkingLevel", "HIGH"}})).second,
            "INVALID_PARAMS thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit");
  EXPECT_EQ(refusal(parse_thinking_level_param(Json{{"thinkingLevel", 1}})).second,
            "INVALID_PARAMS thinkingLevel must be a string");
  EXPECT_EQ(refusal(parse_inherit_permission_param(Json{{"inheritPermissionFromSessionId", " "}})).second,
            "INVALID_PARAMS inheritPermissionFromSessionId must not be empty");
  EXPECT_EQ(refusal(parse_inherit_permission_param(Json{{"inheritPermissionFromSessionId", 1}})).second,
            "INVALID_PARAMS inheritPermissionFromSessionId must be a string");
}

TEST(ProjectPath, SlashForm) {
  using agent_capabilities::path_to_slash_string;
  EXPECT_EQ(path_to_slash_string(" C:\\ "), "C:/");
  EXPECT_EQ(path_to_slash_string("/"), "/");
  EXPECT_EQ(path_to_slash_string("/a//b//"), "/a//b");
}

}  // namespace
}  // namespace host::rpc
