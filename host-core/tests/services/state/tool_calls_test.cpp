#include "services/state/tool_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "services/state/host_state.hpp"
#include "support/temp_dir.hpp"

namespace host::state {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct ManualClock {
  Instant now = Instant{} + 1000h;
  Clock fn() {
    return [this] { return now; };
  }
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { state.tool_calls.clock = clock.fn(); }
  ManualClock clock;
  HostState state;
};

TEST_F(Registry, AbortBeforeExecuteStartsTheCallAbortedAndIsUsedUp) {
  auto early = abort_tool_call(state, "s", "t");
  EXPECT_FALSE(early.signalled);
  EXPECT_TRUE(early.recorded);
  clock.now += 59s;
  auto first = register_tool_call(state, "s", "t");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->aborted());
  complete_tool_call(state, "s", "t");
  auto second = register_tool_call(state, "s", "t");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->aborted());
}

TEST_F(Registry, MarkerExpiresAfterSixtyWholeSeconds) {
  abort_tool_call(state, "s", "t");
  clock.now += 60s;
  auto call = register_tool_call(state, "s", "t");
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->aborted());
  EXPECT_TRUE(state.tool_calls.early_aborts.empty());
}

TEST_F(Registry, MarkerCapDropsTheOldest) {
  for (int i = 0; i < 1025; ++i) {
    abort_tool_call(state, "s", std::to_string(i));
    clock.now += 1ms;
  }
  abort_tool_call(state, "other", "x");  // expiry runs first, then this one is added
  EXPECT_LE(state.tool_calls.early_aborts.size(), kEarlyAbortCap + 1);
  EXPECT_FALSE(state.tool_calls.early_aborts.contains({"s", "0"}));
  EXPECT_TRUE(state.tool_calls.early_aborts.contains({"s", "1024"}));
}

TEST_F(Registry, RunningPairIsBusyUntilCompleted) {
  auto call = register_tool_call(state, "s", "t");
  ASSERT_TRUE(call);
  auto again = register_tool_call(state, "s", "t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "TOOL_BUSY");
  EXPECT_FALSE(call->aborted());  // the running call is untouched
  EXPECT_TRUE(register_tool_call(state, "s", "other"));  // another pair is independent
  complete_tool_call(state, "s", "t");
  EXPECT_TRUE(call->closed());
  EXPECT_TRUE(register_tool_call(state, "s", "t"));
}

TEST_F(Registry, AbortSignalsARunningCallAndWakesItsWaiter) {
  auto call = register_tool_call(state, "s", "t");
  ASSERT_TRUE(call);
  const auto seen = call->version();
  std::thread waiter([signal = *call, seen] {
    EXPECT_EQ(signal.wait_changed(seen, {}), AbortSignal::Wake::Changed);
    EXPECT_TRUE(signal.aborted());
  });
  std::this_thread::sleep_for(5ms);
  auto outcome = abort_tool_call(state, "s", "t");
  waiter.join();
  EXPECT_TRUE(outcome.signalled);
  EXPECT_FALSE(outcome.recorded);
}

TEST_F(Registry, AbortAfterTheReceiverWasDroppedStoresAMarker) {
  {
    auto call = register_tool_call(state, "s", "t");
    ASSERT_TRUE(call);
  }
  auto outcome = abort_tool_call(state, "s", "t");
  EXPECT_FALSE(outcome.signalled);
  EXPECT_TRUE(outcome.recorded);
}

TEST_F(Registry, ShutdownAbortsAndClosesRunningCallsAndRefusesNewOnes) {
  auto call = register_tool_call(state, "s", "t");
  ASSERT_TRUE(call);
  abort_tool_call(state, "s", "early");
  register_permission_request(state, "perm-1", "s", "t");
  add_session_tool_grant(state, "s", "Bash");
  shutdown_tool_calls(state);
  EXPECT_TRUE(call->aborted());
  EXPECT_TRUE(call->closed());
  EXPECT_EQ(call->wait_changed(call->version(), {}), AbortSignal::Wake::Closed);
  EXPECT_TRUE(state.tool_calls.in_flight.empty());
  EXPECT_TRUE(state.tool_calls.early_aborts.empty());
  EXPECT_TRUE(state.permission_index.empty());
  EXPECT_EQ(state.session_tool_grants["s"], std::vector<std::string>{"Bash"});  // grants survive
  auto refused = register_tool_call(state, "s", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HOST_SHUTTING_DOWN");
}

TEST_F(Registry, WaiterStopsOnItsToken) {
  auto call = register_tool_call(state, "s", "t");
  ASSERT_TRUE(call);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(call->wait_changed(call->version(), stop.get_token()), AbortSignal::Wake::Stopped);
}

TEST_F(Registry, GrantsKeepFirstGrantOrderWithoutDuplicates) {
  add_session_tool_grant(state, "s", "Bash");
  add_session_tool_grant(state, "s", "Edit");
  add_session_tool_grant(state, "s", "Bash");
  EXPECT_EQ(state.session_tool_grants["s"], (std::vector<std::string>{"Bash", "Edit"}));
}

TEST(RateWindowTest, AdmitsUpToTheLimitPerKeyWithinSixtySeconds) {
  ManualClock clock;
  RateWindow window;
  window.clock = clock.fn();
  const Instant first = clock.now;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(check_rate_limit(window, "p", 10)) << i;
    clock.now += 1s;
  }
  EXPECT_FALSE(check_rate_limit(window, "p", 10));
  EXPECT_FALSE(check_rate_limit(window, "p", 10));  // refusals are not counted
  EXPECT_TRUE(check_rate_limit(window, "q", 10));   // another key is unaffected
  clock.now = first + 60s;                          // the first admission has aged out
  EXPECT_TRUE(check_rate_limit(window, "p", 10));
  EXPECT_FALSE(check_rate_limit(window, "p", 10));
}

TEST(RateWindowTest, InstantInTheFutureCountsAsFresh) {
  ManualClock clock;
  RateWindow window;
  window.clock = clock.fn();
  window.entries["p"] = {clock.now + 120s};
  EXPECT_FALSE(check_rate_limit(window, "p", 1));
}

TEST(HostStateTest, FreshStateHasADatabaseNoWorkspaceNoFlagsAndEmptyRegistries) {
  test::TempDir dir;
  auto built = build_host_state(dir.path());
  ASSERT_TRUE(built) << built.error().message;
  const HostState& s = **built;
  EXPECT_EQ(s.data_dir, dir.path());
  EXPECT_TRUE(s.db.is_open());
  EXPECT_TRUE(std::filesystem::exists(dir / "kiv.sqlite"));
  EXPECT_FALSE(s.current_workspace);
  EXPECT_FALSE(s.handshake_done.load());
  EXPECT_FALSE(s.shutting_down.load());
  EXPECT_TRUE(s.tool_calls.in_flight.empty());
  EXPECT_TRUE(s.permission_index.empty());
  EXPECT_TRUE(s.plugin_import_window.entries.empty());
}

TEST(HostStateTest, LockTakenWithAStopTokenStopsTheDatabaseWithIt) {
  test::TempDir dir;
  auto built = build_host_state(dir.path());
  ASSERT_TRUE(built) << built.error().message;
  SharedState shared(std::move(*built));
  constexpr std::string_view endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  std::stop_source budget;
  {
    auto guard = shared.lock(budget.get_token());
    ASSERT_TRUE(guard);
    std::jthread expiry([&] {
      std::this_thread::sleep_for(50ms);
      budget.request_stop();
    });
    auto run = (*guard)->db.query_row(endless, [](const db::Row& r) { return r.int64(0); });
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "interrupted");
  }
  // The next holder's statements are its own again.
  auto guard = shared.lock();
  EXPECT_TRUE((*guard)->db.query_row("SELECT 1", [](const db::Row& r) { return r.int64(0); }));
}

TEST(HostStateTest, DatabaseThatCannotOpenStopsTheBuild) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "kiv.sqlite");  // a folder where the file belongs
  EXPECT_FALSE(build_host_state(dir.path()));
}

}  // namespace
}  // namespace host::state
