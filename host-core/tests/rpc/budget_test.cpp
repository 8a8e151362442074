#include "rpc/transport/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>

namespace host::rpc {
namespace {

struct BudgetCase {
  const char* name;
  BudgetRule rule;
  const char* params;
  std::optional<std::uint64_t> budget;
};

class BudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetTable, Budget) {
  const auto& c = GetParam();
  EXPECT_EQ(request_budget_ms(c.rule, nlohmann::json::parse(c.params)), c.budget);
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetTable,
    ::testing::Values(
        BudgetCase{"SyncNowNeverExpires", BudgetRule::unlimited, "{}", std::nullopt},
        BudgetCase{"OrdinaryMethod", BudgetRule::standard, "{}", 135000},
        BudgetCase{"StandardWithoutParams", BudgetRule::standard, "null", 135000},
        BudgetCase{"TimeoutZero", BudgetRule::tool_timeout, R"({"toolName":"Read","timeoutMs":0})", 210000},
        BudgetCase{"Timeout5000", BudgetRule::tool_timeout, R"({"toolName":"Bash","timeoutMs":5000})", 215000},
        BudgetCase{"WorkspaceExecuteSnakeCase", BudgetRule::tool_timeout, R"({"tool_name":"X","timeout_ms":7})", 210007},
        BudgetCase{"BashWithoutTimeout", BudgetRule::tool_timeout, R"({"toolName":"Bash"})", 270000},
        BudgetCase{"TimeoutAsText", BudgetRule::tool_timeout, R"({"toolName":"Bash","timeoutMs":"5000"})", 270000},
        BudgetCase{"NegativeTimeout", BudgetRule::tool_timeout, R"({"toolName":"Bash","timeoutMs":-1})", 270000},
        BudgetCase{"FractionTimeout", BudgetRule::tool_timeout, R"({"toolName":"Read","timeoutMs":1.5})", std::nullopt},
        BudgetCase{"ReadWithoutTimeout", BudgetRule::tool_timeout, R"({"toolName":"Read"})", std::nullopt},
        BudgetCase{"NoToolName", BudgetRule::tool_timeout, R"({})", std::nullopt},
        BudgetCase{"CamelNameNotTextHidesSnake", BudgetRule::tool_timeout, R"({"toolName":5,"tool_name":"Bash"})", std::nullopt},
        BudgetCase{"InvalidCamelTimeoutHidesSnake", BudgetRule::tool_timeout,
                   R"({"toolName":"Read","timeoutMs":null,"timeout_ms":5})", std::nullopt},
        BudgetCase{"NameIsCaseSensitive", BudgetRule::tool_timeout, R"({"toolName":"bash"})", std::nullopt},
        BudgetCase{"SaturatesAtMax", BudgetRule::tool_timeout, R"({"toolName":"Read","timeoutMs":18446744073709551615})", kMax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Deadline, UnrepresentableDeadlineMeansNone) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(deadline_after(now, kMax));
  ASSERT_TRUE(deadline_after(now, 1500));
  EXPECT_EQ(*deadline_after(now, 1500) - now, std::chrono::milliseconds(1500));
}

TEST(Deadline, TimerStopsAtItsInstantAndNotWhenCancelled) {
  using namespace std::chrono_literals;
  // The test waits for the stop itself; the cancelled timer's instant lies far beyond any
  // run, so only a cancel that fails to cancel can fire it.
  std::stop_source fired;
  std::stop_source cancelled;
  std::promise<std::chrono::steady_clock::time_point> rang;
  auto rung = rang.get_future();
  std::stop_callback on_fire(fired.get_token(), [&] { rang.set_value(std::chrono::steady_clock::now()); });
  const auto instant = std::chrono::steady_clock::now() + 10ms;
  {
    DeadlineTimer later(std::chrono::steady_clock::now() + 1h, cancelled);
    DeadlineTimer soon(instant, fired);
    EXPECT_GE(rung.get(), instant);
  }
  EXPECT_FALSE(cancelled.stop_requested());
}

}  // namespace
}  // namespace host::rpc
