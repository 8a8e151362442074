// The request workers: every job submitted runs once, however the submits and the jobs that
// are running interleave; no more workers start than the pool's size; a job submitted while
// every worker is busy runs when one frees; and drain waits for every queued job.
#include "rpc/transport/request_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace host::rpc {
namespace {

TEST(RequestPool, EveryJobRunsOnceOnAtMostTheSizeOfWorkers) {
  constexpr std::size_t kSize = 4;
  constexpr int kJobs = 2000;
  std::vector<std::atomic<int>> runs(kJobs);
  std::atomic<int> running = 0, most = 0;
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    RequestPool pool(kSize);
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.submit([&, i] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
        }
        ++runs[i];
        --running;
      }));
    }
    pool.drain();
  }
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
  EXPECT_LE(most.load(), static_cast<int>(kSize));
  EXPECT_LE(threads.size(), kSize);
}

TEST(RequestPool, AJobBeyondTheBusyWorkersRunsWhenOneFrees) {
  RequestPool pool(2);
  std::latch release(1);
  std::atomic<int> done = 0;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.submit([&] {
      release.wait();
      ++done;
    }));
  std::atomic<bool> third = false;
  ASSERT_TRUE(pool.submit([&] { third = true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third.load()) << "both workers are busy";
  release.count_down();
  pool.drain();
  EXPECT_TRUE(third.load());
  EXPECT_EQ(done.load(), 2);
}

// Workers gone idle are woken for the next burst, each handed its own job.
TEST(RequestPool, IdleWorkersTakeTheNextBurst) {
  RequestPool pool(8);
  for (int burst = 0; burst < 50; ++burst) {
    std::latch all(8);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit([&] { all.count_down(); }));
    all.wait();
    std::this_thread::sleep_for(std::chrono::microseconds(burst % 5 * 100));
  }
}

}  // namespace
}  // namespace host::rpc
