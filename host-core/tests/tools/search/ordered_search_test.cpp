#include <gtest/gtest.h>

#include <atomic>

#include "tools/search/ordered_search.hpp"

namespace host::tools {
namespace {

// Results come back in list order whatever thread searched them, and a stop stops early.
TEST(OrderedSearch, TakesInOrderAndStops) {
  for (std::size_t count : {0u, 5u, 1000u}) {
    std::atomic<std::size_t> searched = 0;
    std::vector<std::size_t> taken;
    search_in_order(
        count,
        [&](std::size_t i) {
          ++searched;
          return std::vector<GrepLine>{GrepLine{i, std::to_string(i), false}};
        },
        [&](std::size_t i, std::vector<GrepLine>& lines) {
          EXPECT_EQ(lines.at(0).text, std::to_string(i));
          taken.push_back(i);
          return i < 100;
        });
    const std::size_t expected = std::min<std::size_t>(count, 101);
    ASSERT_EQ(taken.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) EXPECT_EQ(taken[i], i);
    // Workers run only a short way ahead of the stop.
    EXPECT_LT(searched.load(), std::min<std::size_t>(count, 101 + 8 * 2 * 32 + 32) + 1);
  }
}

}  // namespace
}  // namespace host::tools
