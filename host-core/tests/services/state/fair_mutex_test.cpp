#include "services/state/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace host::state {
namespace {

using namespace std::chrono_literals;

void wait_for_waiters(const FairMutex& mu, std::size_t n) {
  for (int i = 0; i < 2000 && mu.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mu.waiting(), n);
}

TEST(FairMutex, GrantsWaitersInTheOrderTheyAsked) {
  FairMutex mu;
  ASSERT_TRUE(mu.lock());
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(mu.lock());
      {
        std::lock_guard lk(order_mu);
        order.push_back(i);
      }
      mu.unlock();
    });
    wait_for_waiters(mu, static_cast<std::size_t>(i + 1));  // queue them one by one
  }
  mu.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(FairMutex, NewcomerDoesNotOvertakeAQueuedWaiter) {
  FairMutex mu;
  ASSERT_TRUE(mu.lock());
  std::atomic<int> first{-1};
  std::thread waiter([&] {
    ASSERT_TRUE(mu.lock());
    int expected = -1;
    first.compare_exchange_strong(expected, 1);
    mu.unlock();
  });
  wait_for_waiters(mu, 1);
  mu.unlock();
  // The lock was handed to the waiter; a fresh caller queues behind it.
  ASSERT_TRUE(mu.lock());
  int expected = -1;
  first.compare_exchange_strong(expected, 2);
  mu.unlock();
  waiter.join();
  EXPECT_EQ(first.load(), 1);
}

TEST(FairMutex, StoppedWaiterLeavesTheQueueAndOthersStillGetTheLock) {
  FairMutex mu;
  ASSERT_TRUE(mu.lock());
  std::stop_source stop;
  std::atomic<bool> stopped_result{true};
  std::thread stopped([&] { stopped_result = mu.lock(stop.get_token()); });
  wait_for_waiters(mu, 1);
  std::atomic<bool> later_got{false};
  std::thread later([&] {
    later_got = mu.lock();
    mu.unlock();
  });
  wait_for_waiters(mu, 2);
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(stopped_result.load());
  EXPECT_EQ(mu.waiting(), 1u);
  mu.unlock();
  later.join();
  EXPECT_TRUE(later_got.load());
  EXPECT_TRUE(mu.lock());  // free again
  mu.unlock();
}

TEST(FairMutex, AlreadyStoppedTokenStillTakesAFreeLock) {
  FairMutex mu;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(mu.lock(stop.get_token()));
  mu.unlock();
}

TEST(FairMutex, AlreadyStoppedTokenDoesNotWaitForAHeldLock) {
  FairMutex mu;
  ASSERT_TRUE(mu.lock());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(mu.lock(stop.get_token()));
  EXPECT_EQ(mu.waiting(), 0u);
  mu.unlock();
}

}  // namespace
}  // namespace host::state
