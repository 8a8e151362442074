#include "rpc/transport/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace host::rpc {
namespace {

Error err(std::string text) { return Error(std::move(text)); }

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
                      CodeCase{of(ErrorCode::plan, "PLAN_STALE plan changed"), 1015, "PLAN_STALE"},
                      CodeCase{of(ErrorCode::plan, "PLAN_ x"), 1015, "PLAN_"},
                      CodeCase{of(ErrorCode::plan, "PLAN_X: y"), 1015, "PLAN_X:"},
                      CodeCase{of(ErrorCode::plan, "plan not found"), 1015, "PLAN_INTERNAL"},
                      CodeCase{of(ErrorCode::mcp_invalid, "x"), 1015, "MCP_INVALID"},
                      CodeCase{of(ErrorCode::capability_invalid, "x"), 1018, "CAPABILITY_INVALID"},
                      CodeCase{of(ErrorCode::market_no_source, "x"), 1024, "PLUGIN_MARKET_NO_SOURCE"},
                      CodeCase{of(ErrorCode::goal, "GOAL_WORKSPACE_REQUIRED"), 1025, "GOAL_WORKSPACE_REQUIRED"},
                      CodeCase{of(ErrorCode::goal, "PLAN_LOCKED now"), 1025, "PLAN_LOCKED"},
                      CodeCase{of(ErrorCode::goal, "boom"), 1025, "GOAL_INTERNAL"},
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
