#include "core/base/fork_join.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace host::base
