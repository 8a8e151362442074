// The change summary at the sizes its limits allow: the largest diff table and the largest sides.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "stores/review/summary.hpp"

namespace {

std::vector<std::string> lines(int n, int every_changed) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back((every_changed && i % every_changed == 0 ? "changed " : "line ") + std::to_string(i));
  }
  return out;
}

void BM_LineDiff(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto before = lines(n, 0), after = lines(n, 7);
  std::vector<std::string_view> e(before.begin(), before.end()), m(after.begin(), after.end());
  for (auto _ : state) {
    auto steps = host::review::count_line_changes(e, m);
    benchmark::DoNotOptimize(steps);
    auto hunks = host::review::build_hunks(*steps);
    benchmark::DoNotOptimize(hunks);
  }
}
// 1413 lines a side is just under the 2,000,000-cell table limit.
BENCHMARK(BM_LineDiff)->Arg(100)->Arg(1000)->Arg(1413)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
