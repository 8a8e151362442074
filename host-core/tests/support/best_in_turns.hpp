#pragma once
// Benchmark timing shared by the host's benchmarks.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace host::test {

// Best time in milliseconds of each task over nine rounds, the tasks taking turns within a
// round so that a busy machine slows them alike.
template <typename... F>
std::array<double, sizeof...(F)> best_in_turns(F&&... tasks) {
  std::array<double, sizeof...(F)> best;
  best.fill(1e18);
  for (int round = 0; round < 9; ++round) {
    std::size_t i = 0;
    auto time = [&](auto& task) {
      auto start = std::chrono::steady_clock::now();
      task();
      best[i] = std::min(best[i],
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      ++i;
    };
    (time(tasks), ...);
  }
  return best;
}

}  // namespace host::test
