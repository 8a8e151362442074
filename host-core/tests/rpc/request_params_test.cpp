/*
 * Checks how request parameters are read from JSON, comparing either the parsed value or the code
 * and message that to_rpc_error makes of a refusal. The slash form of project paths is covered as
 * well.
 */
#include "rpc/transport/request_params.hpp"

#include <gtest/gtest.h>

#include "rpc/transport/errors.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

using Refusal = std::pair<std::int64_t, std::string>;

template <typename T>
Refusal refusal(const Result<T>& r) {
  // Not an ASSERT, because gtest's fatal checks need a function returning void; an unexpected
  // success yields an empty pair, which fails the caller's comparison too.
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  RpcError e = to_rpc_error(r.error());
  return {e.code, e.error_code() + " " + e.message};
}

TEST(RequestParams, GoalSessionAndKind) {
  // The leading blank survives in the returned id, whereas an id of blanks alone counts as
  // missing.
  EXPECT_EQ(*require_goal_session_id(Json{{"sessionId", " native-kiv"}}), " native-kiv");
  EXPECT_EQ(refusal(require_goal_session_id(Json{{"sessionId", "native-kiv:x"}})).second,
            "INVALID_PARAMS native Kiv sessions keep no Desktop goal run");
  EXPECT_EQ(refusal(require_goal_session_id(Json{{"sessionId", "  "}})).second, "INVALID_PARAMS sessionId required");

  EXPECT_EQ(parse_plan_goal_kind("goal"), ApprovalKind::goal);
  EXPECT_FALSE(parse_plan_goal_kind("Plan"));
}

TEST(RequestParams, ThinkingAndInheritance) {
  // The star unwraps the Result, so this expects a success that holds no level.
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
  // Outer blanks go and the backslash turns, but a drive root keeps its slash.
  EXPECT_EQ(path_to_slash_string(" C:\\ "), "C:/");
  EXPECT_EQ(path_to_slash_string("/"), "/");
  // All trailing slashes go, while the doubled one inside stays.
  EXPECT_EQ(path_to_slash_string("/a//b//"), "/a//b");
}

}  // namespace
}  // namespace host::rpc
