#include "core/base/fork_join.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace host::base {
namespace {

TEST(ForkJoin, EveryPartRunsOnceAndIsDoneOnReturn) {
  for (unsigned parts : {0u, 1u, 2u, 7u, 64u}) {
    std::vector<std::atomic<int>> runs(parts);
    std::vector<int> written(parts, 0);
    run_parts(parts, [&](unsigned k) {
      runs[k].fetch_add(1);
      written[k] = static_cast<int>(k) + 1;  // read below without a lock: the join orders it
    });
    for (unsigned k = 0; k < parts; ++k) {
      EXPECT_EQ(runs[k].load(), 1) << "part " << k << " of " << parts;
      EXPECT_EQ(written[k], static_cast<int>(k) + 1);
    }
  }
}

TEST(ForkJoin, PartZeroRunsOnTheCaller) {
  std::thread::id zero;
  run_parts(3, [&](unsigned k) {
    if (k == 0) zero = std::this_thread::get_id();
  });
  EXPECT_EQ(zero, std::this_thread::get_id());
}

// More threads than items, fewer, one, none: every item runs once, and item 0 on the caller.
TEST(ForkJoin, EveryItemRunsOnceWhateverTheThreads) {
  const std::pair<std::size_t, unsigned> cases[] = {{0, 4}, {1, 4}, {3, 8}, {100, 1}, {100, 3}, {1000, 16}};
  for (const auto& [count, threads] : cases) {
    std::vector<std::atomic<int>> runs(count);
    std::thread::id first;
    run_items(count, threads, [&](std::size_t i) {
      if (i == 0) first = std::this_thread::get_id();
      runs[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " of " << count << " on " << threads;
    if (count) {
      EXPECT_EQ(first, std::this_thread::get_id());
    }
  }
}

// What an item throws reaches the caller once every other item is done.
TEST(ForkJoin, AThrowingItemIsRaisedOnTheCaller) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<int> done{0};
    EXPECT_THROW(run_items(64, threads,
                           [&](std::size_t i) {
                             if (i == 9) throw std::bad_alloc();
                             done.fetch_add(1);
                           }),
                 std::bad_alloc);
    EXPECT_EQ(done.load(), 63) << threads << " threads";
  }
}

}  // namespace
}  // namespace host::base
