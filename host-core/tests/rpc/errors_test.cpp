#include "rpc/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace host::rpc {
namespace {

struct MapCase {
  const char* name;
  std::function<RpcError(const Error&)> mapper;
  Error error;
  std::int64_t code;
  const char* error_code;
  std::string message;  // empty: the error's own text
};

Error err(std::string text) { return Error(std::move(text)); }
Error with_cause(std::string text, std::string cause) {
  Error e(std::move(text));
  e.causes.push_back(std::move(cause));
  return e;
}

class Mappers : public ::testing::TestWithParam<MapCase> {};

TEST_P(Mappers, Map) {
  const auto& c = GetParam();
  RpcError e = c.mapper(c.error);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.error_code(), c.error_code);
  EXPECT_EQ(e.message, c.message.empty() ? c.error.message : c.message);
}

auto plan = [](const Error& e) { return plan_error_from_error(e); };
auto goal = [](const Error& e) { return goal_error_from_error(e); };
auto model = [](const Error& e) { return model_error_from_error(e); };
auto sync = [](const Error& e) { return config_sync_error_from_error(e); };
auto coded = [](const Error& e) { return coded_error_from_error(e); };
auto perm = [](const Error& e) { return permission_error_from_error(e); };
auto plugin = [](const Error& e) { return plugin_error_from_error(e); };
auto subagent = [](const Error& e) { return prefixed_error_from_error(e); };
auto mcp = [](const Error& e) { return mcp_error_from_error(e); };
auto skill = [](const Error& e) { return skill_error_from_error(e); };
auto params = [](const Error& e) { return invalid_params_error_from_error(e); };

INSTANTIATE_TEST_SUITE_P(
    Cases, Mappers,
    ::testing::Values(
        MapCase{"PlanCodeAlone", plan, err("PLAN_NOT_FOUND"), 1015, "PLAN_NOT_FOUND", ""},
        MapCase{"PlanCodeThenSentence", plan, err("PLAN_STALE plan changed"), 1015, "PLAN_STALE", ""},
        MapCase{"PlanPrefixOnly", plan, err("PLAN_ x"), 1015, "PLAN_", ""},
        MapCase{"PlanOtherWord", plan, err("plan not found"), 1015, "PLAN_INTERNAL", ""},
        MapCase{"PlanColonStaysInWord", plan, err("PLAN_X: y"), 1015, "PLAN_X:", ""},
        MapCase{"GoalTakesPlanWord", goal, err("PLAN_LOCKED now"), 1025, "PLAN_LOCKED", ""},
        MapCase{"GoalWord", goal, err("GOAL_WORKSPACE_REQUIRED"), 1025, "GOAL_WORKSPACE_REQUIRED", ""},
        MapCase{"GoalOther", goal, err("boom"), 1025, "GOAL_INTERNAL", ""},
        MapCase{"ModelAlias", model, err("MODEL_ALIAS_TOO_LONG: x"), 1002, "MODEL_ALIAS_TOO_LONG", ""},
        MapCase{"ModelWithoutColon", model, err("MODEL_ALIAS_TOO_LONG"), 1000, "INTERNAL", ""},
        MapCase{"ModelLeadingBlank", model, err(" MODEL_BINDINGS_DEGRADED: x"), 1000, "INTERNAL", ""},
        MapCase{"SyncConflict", sync, err("CONFIG_SYNC_CONFLICT: approval digest is stale"), 1008,
                "CONFIG_SYNC_CONFLICT", ""},
        MapCase{"SyncLockedTrimmed", sync, err(" CONFIG_SYNC_LOCKED : vault"), 1001, "CONFIG_SYNC_LOCKED", ""},
        MapCase{"SyncSecurity", sync, err("CONFIG_SYNC_SECURITY: x"), 1003, "CONFIG_SYNC_SECURITY", ""},
        MapCase{"SyncMapping", sync, err("CONFIG_SYNC_MAPPING_REQUIRED: x"), 1002, "CONFIG_SYNC_MAPPING_REQUIRED", ""},
        MapCase{"SyncUnknownPassedOn", sync, err("CONFIG_SYNC_NETWORK: could not create S3 client"), 1000,
                "CONFIG_SYNC_NETWORK", ""},
        MapCase{"SyncLowerContext", sync, err("reading the vault: denied"), 1000, "reading the vault", ""},
        MapCase{"SyncEmptyCode", sync, err(": x"), 1000, "", ""},
        MapCase{"SyncNoColon", sync, err("CONFIG_SYNC_CONFLICT"), 1000, "INTERNAL", ""},
        MapCase{"CodedNotFound", coded, err("NOT_FOUND: no session"), 1007, "NOT_FOUND", ""},
        MapCase{"CodedBlankNotTrimmed", coded, err(" CONFLICT: x"), 1000, " CONFLICT", ""},
        MapCase{"CodedRateLimited", coded, err("RATE_LIMITED: slow down"), 1006, "RATE_LIMITED", ""},
        MapCase{"CodedLimit", coded, err("LIMIT_EXCEEDED: big"), 1002, "LIMIT_EXCEEDED", ""},
        MapCase{"CodedNoColon", coded, err("RATE_LIMITED"), 1000, "INTERNAL", ""},
        MapCase{"PermissionWhole", perm, err("PERMISSION_DENIED"), 1003, "PERMISSION_DENIED", ""},
        MapCase{"PermissionBusy", perm, err(" AGENT_BUSY : running"), 1008, "AGENT_BUSY", ""},
        MapCase{"PermissionArgument", perm, err("INVALID_ARGUMENT: x"), 1002, "INVALID_ARGUMENT", ""},
        MapCase{"PermissionOther", perm, err("RATE_LIMITED: x"), 1000, "INTERNAL", ""},
        MapCase{"PluginNotFound", plugin, err("PLUGIN_NOT_FOUND: acme"), 1003, "NOT_FOUND", ""},
        MapCase{"PluginLowerCase", plugin, err("plugin_not_found: acme"), 1000, "INTERNAL", ""},
        MapCase{"PluginMarketNoSource", plugin, err("PLUGIN_MARKET_NO_SOURCE: x"), 1024, "PLUGIN_MARKET_NO_SOURCE",
                ""},
        MapCase{"PluginNoColon", plugin, err("PLUGIN_INVALID"), 1000, "INTERNAL", ""},
        MapCase{"SubagentInvalid", subagent, err("SUBAGENT_INVALID: name"), 1017, "SUBAGENT_INVALID", ""},
        MapCase{"McpInvalid", mcp, err("MCP_INVALID: x"), 1015, "MCP_INVALID", ""},
        MapCase{"McpCapability", mcp, err("CAPABILITY_INVALID: x"), 1018, "CAPABILITY_INVALID", ""},
        MapCase{"SkillInvalid", skill, err("SKILL_INVALID: x"), 1016, "SKILL_INVALID", ""},
        MapCase{"SkillOther", skill, err("MCP_INVALID: x"), 1000, "INTERNAL", ""},
        MapCase{"ParamsLimitIs1003", params, err("LIMIT_EXCEEDED: too many memory name collisions"), 1003,
                "LIMIT_EXCEEDED", ""},
        MapCase{"ParamsNotFoundWithCause", params, with_cause("NOT_FOUND: import job", "no row"), 1004, "NOT_FOUND",
                "NOT_FOUND: import job: no row"},
        MapCase{"ParamsCodeInCause", params, with_cause("reading job", "NOT_FOUND: x"), 1000, "INTERNAL",
                "reading job: NOT_FOUND: x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArmCase {
  const char* name;
  std::function<RpcError(std::string_view)> rule;
  const char* text;
  std::int64_t code;
  const char* error_code;
  const char* message;  // null: the text itself
};

class ArmRules : public ::testing::TestWithParam<ArmCase> {};

TEST_P(ArmRules, Rule) {
  const auto& c = GetParam();
  RpcError e = c.rule(c.text);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.error_code(), c.error_code);
  EXPECT_EQ(e.message, c.message ? c.message : c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmRules,
    ::testing::Values(
        ArmCase{"PrioritizedWhole", queue_prioritize_error, "ALREADY_PRIORITIZED", 1008, "CONFLICT", nullptr},
        ArmCase{"PrioritizedLonger", queue_prioritize_error, "ALREADY_PRIORITIZED!", 1000, "INTERNAL", nullptr},
        ArmCase{"ConfigureBusy", session_configure_error, "AGENT_BUSY", 1008, "AGENT_BUSY", nullptr},
        ArmCase{"ConfigureModeLocked", session_configure_error, "VODE_MODE_LOCKED", 1008, "CONFLICT",
                "vode mode is fixed after the first message"},
        ArmCase{"ConfigurePlan", session_configure_error, "PLAN_ACTIVE now", 1015, "PLAN_ACTIVE", nullptr},
        ArmCase{"ConfigureOther", session_configure_error, "bad model", 1002, "INVALID_PARAMS", nullptr},
        ArmCase{"QueueFullWhole", queue_push_error, "QUEUE_FULL", 1008, "AGENT_BUSY", nullptr},
        ArmCase{"QueueFullLonger", queue_push_error, "QUEUE_FULL: 50", 1000, "INTERNAL", nullptr},
        ArmCase{"QueueIdempotency", queue_push_error, "IDEMPOTENCY_CONFLICT", 1008, "IDEMPOTENCY_CONFLICT", nullptr},
        ArmCase{"QueueSession", queue_push_error, "session not found: s1", 1007, "SESSION_NOT_FOUND", nullptr},
        ArmCase{"TruncateNotFound", truncate_from_error, "NOT_FOUND", 1007, "NOT_FOUND", nullptr},
        ArmCase{"TruncateBeginsWith", truncate_from_error, "NOT_FOUNDATION", 1007, "NOT_FOUND", nullptr},
        ArmCase{"TruncateParams", truncate_from_error, "INVALID_PARAMS: x", 1002, "INVALID_PARAMS", nullptr},
        ArmCase{"LoadDevContains", load_dev_error, "manifest: PLUGIN_INVALID: x", 1009, "PLUGIN_INVALID", nullptr},
        ArmCase{"LoadDevOther", load_dev_error, "cannot read", 1010, "PLUGIN_LOAD_FAILED", nullptr},
        ArmCase{"ResolveNotFound", permissions_resolve_error, "NOT_FOUND", 1007, "NOT_FOUND", nullptr},
        ArmCase{"ResolveOther", permissions_resolve_error, "CLOSED", 1000, "CLOSED", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct CodeCase {
  Error error;
  std::int64_t code;
  const char* error_code;
};

class OneMapping : public ::testing::TestWithParam<CodeCase> {};

TEST_P(OneMapping, CodeGivesIntegerAndErrorCode) {
  const auto& c = GetParam();
  RpcError e = to_rpc_error(c.error);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.error_code(), c.error_code);
  EXPECT_EQ(e.message, c.error.message);
}

Error of(ErrorCode code, std::string text) { return Error(code, std::move(text)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OneMapping,
    ::testing::Values(CodeCase{err("plain failure"), 1000, "INTERNAL"},
                      CodeCase{Error::internal("x"), 1000, "INTERNAL"},
                      CodeCase{of(ErrorCode::internal_coded, "CONFIG_SYNC_NETWORK: no client"), 1000,
                               "CONFIG_SYNC_NETWORK"},
                      CodeCase{of(ErrorCode::internal_coded, "no colon"), 1000, "INTERNAL"},
                      CodeCase{Error::unauthorized("handshake required"), 1001, "UNAUTHORIZED"},
                      CodeCase{Error::shutting_down("host is shutting down"), 1001, "HOST_SHUTTING_DOWN"},
                      CodeCase{Error::refused_argument("query required"), 1001, "INVALID_ARGUMENT"},
                      CodeCase{Error::invalid_params("sessionId required"), 1002, "INVALID_PARAMS"},
                      CodeCase{Error::invalid_argument("x"), 1002, "INVALID_ARGUMENT"},
                      CodeCase{Error::limit_exceeded("x"), 1002, "LIMIT_EXCEEDED"},
                      CodeCase{Error::capability_unavailable("x"), 1002, "CAPABILITY_UNAVAILABLE"},
                      CodeCase{Error::permission_denied("x"), 1003, "PERMISSION_DENIED"},
                      CodeCase{of(ErrorCode::unknown_entry, "unknown executionId"), 1003, "NOT_FOUND"},
                      CodeCase{of(ErrorCode::import_limit_exceeded, "x"), 1003, "LIMIT_EXCEEDED"},
                      CodeCase{of(ErrorCode::import_not_found, "x"), 1004, "NOT_FOUND"},
                      CodeCase{Error::rate_limited("x"), 1006, "RATE_LIMITED"},
                      CodeCase{Error::not_found("session not found"), 1007, "NOT_FOUND"},
                      CodeCase{Error::session_not_found("session not found"), 1007, "SESSION_NOT_FOUND"},
                      CodeCase{Error::side_chat_not_active("x"), 1007, "SIDE_CHAT_NOT_ACTIVE"},
                      CodeCase{Error::conflict("x"), 1008, "CONFLICT"},
                      CodeCase{Error::agent_busy("AGENT_BUSY"), 1008, "AGENT_BUSY"},
                      CodeCase{Error::idempotency_conflict("x"), 1008, "IDEMPOTENCY_CONFLICT"},
                      CodeCase{of(ErrorCode::plugin_invalid, "x"), 1009, "PLUGIN_INVALID"},
                      CodeCase{of(ErrorCode::plugin_load_failed, "x"), 1010, "PLUGIN_LOAD_FAILED"},
                      CodeCase{Error::protocol_mismatch("x"), 1011, "PROTOCOL_MISMATCH"},
                      CodeCase{of(ErrorCode::plugin_network, "x"), 1014, "PLUGIN_NETWORK"},
                      CodeCase{of(ErrorCode::plan, "PLAN_NOT_FOUND"), 1015, "PLAN_NOT_FOUND"},
                      CodeCase{of(ErrorCode::plan, "no plan"), 1015, "PLAN_INTERNAL"},
                      CodeCase{of(ErrorCode::mcp_invalid, "x"), 1015, "MCP_INVALID"},
                      CodeCase{of(ErrorCode::capability_invalid, "x"), 1018, "CAPABILITY_INVALID"},
                      CodeCase{of(ErrorCode::market_no_source, "x"), 1024, "PLUGIN_MARKET_NO_SOURCE"},
                      CodeCase{of(ErrorCode::goal, "GOAL_WORKSPACE_REQUIRED"), 1025, "GOAL_WORKSPACE_REQUIRED"},
                      CodeCase{of(ErrorCode::terminal_not_found, "x"), 1404, "NOT_FOUND"},
                      CodeCase{Error::rpc_timeout("x"), -32030, "HOST_RPC_TIMEOUT"},
                      CodeCase{Error::overloaded("x"), -32029, "HOST_OVERLOADED"},
                      CodeCase{Error::method_not_found("x"), -32601, "NOT_FOUND"}));

TEST(OneMapping, ContextKeepsTheCodeAndAnswersTheOuterText) {
  Error e = Error::not_found("inner").context("outer");
  RpcError r = to_rpc_error(e);
  EXPECT_EQ(r.code, 1007);
  EXPECT_EQ(r.message, "outer");
}

TEST(ErrorBuilders, FixedTexts) {
  EXPECT_EQ(parse_error("x").data, std::nullopt);
  EXPECT_EQ(parse_error("x").message, "parse error: x");
  EXPECT_EQ(rpc_timeout(135000).message, "host rpc budget of 135000ms exceeded");
  EXPECT_EQ(rpc_timeout(135000).error_code(), "HOST_RPC_TIMEOUT");
  EXPECT_EQ(missing_param("sessionId").message, "sessionId required");
  EXPECT_EQ(missing_param("sessionId").code, 1002);
  EXPECT_EQ(method_not_found("No.Such").message, "method not found: No.Such");
  EXPECT_EQ(overloaded().code, -32029);
}

}  // namespace
}  // namespace host::rpc
