#include "rpc/transport/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>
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
  EXPECT_EQ(request_budget_ms(c.rule, nlohmann::json::parse(c.params)).ms, c.budget);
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

// The tool call's own lookup is skipped when the budget found the entry, so the two must agree.
TEST(Budget, ToolCallCarriesTheEntryItsNameFinds) {
  const auto bash = request_budget_ms(BudgetRule::tool_timeout, nlohmann::json::parse(R"({"toolName":"Bash","timeoutMs":5})"));
  EXPECT_EQ(bash.tool, &tools::find_tool("Bash"));
  const auto plugin = request_budget_ms(BudgetRule::tool_timeout, nlohmann::json::parse(R"({"toolName":"plugin_x"})"));
  EXPECT_EQ(plugin.tool, &tools::find_tool("plugin_x"));
  EXPECT_EQ(request_budget_ms(BudgetRule::tool_timeout, nlohmann::json::parse(R"({"toolName":5})")).tool, nullptr);
  EXPECT_EQ(request_budget_ms(BudgetRule::standard, nlohmann::json::parse(R"({"toolName":"Bash"})")).tool, nullptr);
}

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

// The timer thread sleeps until its earliest deadline and is woken only for an earlier one:
// every order of adding and cancelling must still fire each live timer at its instant.
TEST(Deadline, TimersFireInAnyOrderOfAddingAndCancelling) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::vector<int> offsets_ms;  // added in this order; a negative one is cancelled at once
  };
  const Case cases[] = {
      {"LaterFirst", {30, 10, 20}},
      {"EarlierFirst", {5, 15, 25}},
      {"EarliestCancelledLaterStillFire", {-40, 60, -45, 80}},
      {"SameInstant", {10, 10, 10}},
  };
  for (const auto& c : cases) {
    const auto base = Clock::now();
    std::vector<std::stop_source> sources(c.offsets_ms.size());
    std::vector<std::promise<Clock::time_point>> rang(c.offsets_ms.size());
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
    std::vector<std::unique_ptr<DeadlineTimer>> timers;
    for (std::size_t i = 0; i < c.offsets_ms.size(); ++i) {
      callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          sources[i].get_token(), std::function<void()>([&rang, i] { rang[i].set_value(Clock::now()); })));
      const int off = c.offsets_ms[i];
      auto timer = std::make_unique<DeadlineTimer>(base + std::chrono::milliseconds(off < 0 ? -off : off), sources[i]);
      if (off >= 0) timers.push_back(std::move(timer));
    }
    for (std::size_t i = 0; i < c.offsets_ms.size(); ++i) {
      if (c.offsets_ms[i] < 0) continue;
      EXPECT_GE(rang[i].get_future().get(), base + std::chrono::milliseconds(c.offsets_ms[i])) << c.name << " " << i;
    }
    timers.clear();
    callbacks.clear();
    for (std::size_t i = 0; i < c.offsets_ms.size(); ++i) {
      if (c.offsets_ms[i] >= 0) continue;
      EXPECT_FALSE(sources[i].stop_requested()) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace host::rpc
