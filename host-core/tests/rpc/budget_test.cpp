#include "rpc/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace host::rpc {
namespace {

struct BudgetCase {
  const char* name;
  const char* method;
  const char* params;
  std::optional<std::uint64_t> budget;
};

class BudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetTable, Budget) {
  const auto& c = GetParam();
  EXPECT_EQ(request_budget_ms(c.method, nlohmann::json::parse(c.params)), c.budget);
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetTable,
    ::testing::Values(
        BudgetCase{"SyncNowNeverExpires", "configSync.syncNow", "{}", std::nullopt},
        BudgetCase{"OrdinaryMethod", "session.list", "{}", 135000},
        BudgetCase{"UnknownMethod", "no.such", "null", 135000},
        BudgetCase{"TimeoutZero", "tools.execute", R"({"toolName":"Read","timeoutMs":0})", 210000},
        BudgetCase{"Timeout5000", "tools.execute", R"({"toolName":"Bash","timeoutMs":5000})", 215000},
        BudgetCase{"WorkspaceExecuteSnakeCase", "tools.workspaceExecute", R"({"tool_name":"X","timeout_ms":7})", 210007},
        BudgetCase{"BashWithoutTimeout", "tools.execute", R"({"toolName":"Bash"})", 270000},
        BudgetCase{"TimeoutAsText", "tools.execute", R"({"toolName":"Bash","timeoutMs":"5000"})", 270000},
        BudgetCase{"NegativeTimeout", "tools.execute", R"({"toolName":"Bash","timeoutMs":-1})", 270000},
        BudgetCase{"FractionTimeout", "tools.execute", R"({"toolName":"Read","timeoutMs":1.5})", std::nullopt},
        BudgetCase{"ReadWithoutTimeout", "tools.execute", R"({"toolName":"Read"})", std::nullopt},
        BudgetCase{"NoToolName", "tools.execute", R"({})", std::nullopt},
        BudgetCase{"CamelNameNotTextHidesSnake", "tools.execute", R"({"toolName":5,"tool_name":"Bash"})", std::nullopt},
        BudgetCase{"InvalidCamelTimeoutHidesSnake", "tools.execute",
                   R"({"toolName":"Read","timeoutMs":null,"timeout_ms":5})", std::nullopt},
        BudgetCase{"NameIsCaseSensitive", "tools.execute", R"({"toolName":"bash"})", std::nullopt},
        BudgetCase{"SaturatesAtMax", "tools.execute", R"({"toolName":"Read","timeoutMs":18446744073709551615})", kMax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Deadline, UnrepresentableDeadlineMeansNone) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(deadline_after(now, kMax));
  ASSERT_TRUE(deadline_after(now, 1500));
  EXPECT_EQ(*deadline_after(now, 1500) - now, std::chrono::milliseconds(1500));
}

TEST(Deadline, TimerStopsAtItsInstantAndNotWhenCancelled) {
  using namespace std::chrono_literals;
  std::stop_source fired;
  std::stop_source cancelled;
  {
    DeadlineTimer t1(std::chrono::steady_clock::now() + 10ms, fired);
    DeadlineTimer t2(std::chrono::steady_clock::now() + 30ms, cancelled);
    for (int i = 0; i < 500 && !fired.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fired.stop_requested());
  EXPECT_FALSE(cancelled.stop_requested());
}

}  // namespace
}  // namespace host::rpc
