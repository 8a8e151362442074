/*
 * Drives the budget that decides how many tool calls may run at once, by tool class, by session
 * and in total. Tests fill slots with now(), put further calls on threads of their own with
 * later(), then release slots and check who gets in. An admission holds its slot until it is
 * released or destroyed, so the tests keep admissions in variables for as long as the slots should
 * stay taken.
 */
#include "domain/tool_budget/tool_budget.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace host::tool_budget {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<ToolAdmission, AcquireFailure>;

class Budget : public ::testing::Test {
 protected:
  std::shared_ptr<ToolBudget> budget = std::make_shared<ToolBudget>();

  // With a wait of zero the call must fit at once, so a full budget fails the test here instead of
  // blocking it.
  ToolAdmission now(const std::string& session, const std::string& tool) {
    auto a = acquire(budget, session, tools::find_tool(tool), {}, 0ms);
    EXPECT_TRUE(a) << session << " " << tool;
    return a ? std::move(*a) : ToolAdmission();
  }
  // Returns once the new call shows up in the queue count or has finished, so calls made one after
  // another also queue in that order. The polling stops after 500 rounds, so a call that never
  // shows up cannot hang the test.
  std::future<Outcome> later(const std::string& session, const std::string& tool,
                             std::chrono::milliseconds wait = 5000ms) {
    auto f = std::async(std::launch::async, [=, b = budget] { return acquire(b, session, tools::find_tool(tool), {}, wait); });
    // Queued, or already through: either way acquire has taken its turn at the lock.
    for (int i = 0; i < 500 && f.wait_for(0ms) != std::future_status::ready; ++i) {
      if (snapshot_usage(*budget).queued > queued_before_) break;
      std::this_thread::sleep_for(1ms);
    }
    queued_before_ = snapshot_usage(*budget).queued;
    return f;
  }
  // Takes 30 ms when the call is still blocked, and leaves the future unread, so get() can follow.
  static bool waiting(std::future<Outcome>& f) { return f.wait_for(30ms) == std::future_status::timeout; }
  std::uint64_t queued_before_ = 0;
};

TEST_F(Budget, ClassesByName) {
  EXPECT_EQ(tools::find_tool("Grep").budget, ToolClass::reads);
  EXPECT_EQ(tools::find_tool("Write").budget, ToolClass::mutations);
  EXPECT_EQ(tools::find_tool("Bash").budget, ToolClass::shell);
  // Names are matched with their case, so "bash" is not the shell tool. Names without a class of
  // their own land in plugins.
  for (const char* other : {"bash", "MemoryWrite", "TodoWrite", "plugin_x", "GenerateImages"})
    EXPECT_EQ(tools::find_tool(other).budget, ToolClass::plugins) << other;
}

TEST_F(Budget, MutationsWaitForTheClassAndForTheirSession) {
  auto a = now("s1", "Edit");
  auto b = now("s2", "Edit");
  auto third = later("s3", "Edit");  // class limit 2
  EXPECT_TRUE(waiting(third));
  auto same_session = later("s1", "Write");  // one mutation per session
  EXPECT_TRUE(waiting(same_session));
  b.release();
  // got keeps the slot for s3, so the class is full again with s1 and s3, and s1 still has its own
  // Edit running. Releasing a clears both obstacles for the Write.
  auto got = third.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(waiting(same_session));
  a.release();
  EXPECT_TRUE(same_session.get());
}

TEST_F(Budget, SessionAndTotalLimitsAndTheCounts) {
  std::vector<ToolAdmission> held;
  for (int i = 0; i < 4; ++i) held.push_back(now("s1", "Read"));
  auto fifth = later("s1", "Read");
  EXPECT_TRUE(waiting(fifth));
  held.push_back(now("s2", "Read"));  // another session runs at once, ahead of the waiter
  // Fill up to sixteen from other sessions within the class limits.
  held.push_back(now("s3", "Read"));
  held.push_back(now("s4", "Read"));
  held.push_back(now("s5", "Read"));  // reads at 8
  for (int i = 0; i < 4; ++i) held.push_back(now("b" + std::to_string(i), "Bash"));
  for (int i = 0; i < 2; ++i) held.push_back(now("m" + std::to_string(i), "Write"));
  held.push_back(now("p0", "plugin_a"));
  held.push_back(now("p1", "TodoWrite"));
  // 8 reads, 4 shell calls, 2 mutations and 2 plugins make 16; the fifth read of s1 is counted as
  // queued, not as active.
  Usage u = snapshot_usage(*budget);
  EXPECT_EQ(u.active, 16u);
  EXPECT_EQ(u.queued, 1u);
  EXPECT_EQ(u.total, 16u);
  EXPECT_EQ(u.reads, 8u);
  EXPECT_EQ(u.shell, 4u);
  EXPECT_EQ(u.mutations, 2u);
  EXPECT_EQ(u.plugins, 2u);
  auto seventeenth = later("p2", "plugin_b");  // its class has room, the total has not
  EXPECT_TRUE(waiting(seventeenth));
  held.back().release();  // a plugin: the seventeenth fits, the read of s1 still does not
  EXPECT_TRUE(seventeenth.get());
  // The seventeenth's admission was a temporary and is already gone, so the total has room. What
  // still blocks this read is the four that s1 holds.
  EXPECT_TRUE(waiting(fifth));
  held[0].release();
  EXPECT_TRUE(fifth.get());
}

TEST_F(Budget, FullQueueAndTimeOutRefuseAndLeaveTheCountsAsTheyWere) {
  std::vector<ToolAdmission> held;
  for (int i = 0; i < 4; ++i) held.push_back(now("s" + std::to_string(i), "Bash"));
  std::vector<std::future<Outcome>> waiters;
  for (int i = 0; i < 64; ++i) waiters.push_back(later("w" + std::to_string(i), "Bash", 3000ms));
  EXPECT_EQ(snapshot_usage(*budget).queued, 64u);
  // The 64 waiters fill the queue, so this call is refused instead of queued. The 65 in the
  // message counts the refused call itself.
  auto full = acquire(budget, "x", tools::find_tool("Bash"), {}, 10ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().refusal, Refusal::queue_full);
  EXPECT_EQ(full.error().message, "host tool capacity is exhausted; bounded queue is full (65 queued)");
  held.clear();  // four waiters get in and hold on, the rest time out
  int admitted = 0;
  for (auto& w : waiters) {
    auto got = w.get();
    if (got) {
      ++admitted;
      // Keeping the admission stops its slot from passing to the next waiter; without this more
      // than four could get in.
      held.push_back(std::move(*got));
    } else {
      EXPECT_EQ(got.error().message, "host tool capacity did not become available in time");
    }
  }
  EXPECT_EQ(admitted, 4);
  held.clear();
  Usage u = snapshot_usage(*budget);
  EXPECT_EQ(u.active, 0u);
  EXPECT_EQ(u.queued, 0u);
}

TEST_F(Budget, AStoppedWaiterLeavesTheQueue) {
  std::vector<ToolAdmission> held;
  for (int i = 0; i < 2; ++i) held.push_back(now("s" + std::to_string(i), "Edit"));
  std::stop_source stop;
  // Both mutation slots are taken, and the 10 s wait is far longer than the test needs, so the
  // stop ends the wait and not the time limit.
  auto f = std::async(std::launch::async, [&] { return acquire(budget, "x", tools::find_tool("Edit"), stop.get_token(), 10s); });
  while (snapshot_usage(*budget).queued == 0) std::this_thread::sleep_for(1ms);
  // Sent only after the queue count has risen, so it reaches a call that is already waiting.
  stop.request_stop();
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().refusal, Refusal::stopped);
  EXPECT_EQ(snapshot_usage(*budget).queued, 0u);
  held.clear();
  EXPECT_EQ(snapshot_usage(*budget).active, 0u);
}

}  // namespace
}  // namespace host::tool_budget
