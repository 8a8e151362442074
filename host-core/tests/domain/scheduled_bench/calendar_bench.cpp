// The weekly calendar search at its longest real walk (asked just after this week's slot, so
// it converts a week of minutes) against as many bare localtime_r calls, best of nine rounds
// taken in turns; prints both times and their ratio. The aim is a search within twice the bare calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "domain/scheduled/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  ::setenv("TZ", "<+01>-1<+02>,M3.5.0/2,M10.5.0/3", 1);
  ::tzset();
  // 2026-01-01T00:00Z is Thursday 01:00 local; the slot is Thursday 00:59, just passed.
  const std::int64_t now = 1767225600000;
  const host::records::Schedule slot{0, 59, 3, {}, {}, {}};
  constexpr int kMinutes = 7 * 1440;
  double search = 1e18, bare = 1e18;
  long sink = 0;
  for (int round = 0; round < 9; ++round) {
    auto start = Clock::now();
    auto next = host::scheduled::timing::next_run_after(slot, "weekly", now);
    search = std::min(search, ms_since(start));
    sink += next ? static_cast<long>(*next % 1000) : -1;
    start = Clock::now();
    for (int i = 0; i < kMinutes; ++i) {
      const std::time_t t = static_cast<std::time_t>(now / 1000 + 60 + i * 60);
      std::tm tm{};
      localtime_r(&t, &tm);
      sink += tm.tm_min;
    }
    bare = std::min(bare, ms_since(start));
  }
  std::printf("search: %.3f ms\n%d bare localtime_r: %.3f ms\nratio: %.2f (target within 2)\n(%ld)\n", search, kMinutes,
              bare, search / bare, sink);
  return 0;
}
