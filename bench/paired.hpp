// Paired rounds: a measurement and its baseline taken in the same run, alternating
// round by round (which one goes first flips every round), so a machine that gets
// busier or quieter moves both. Every benchmark prints its result as one line that
// scripts/bench gathers into a table:
//   RATIO <name> <min> <median> <max> <target>   subject / baseline, lower is better
//   VALUE <name> <min> <median> <max> <unit> <target>
//   RTF <family> <one thread> <all cores> <threads>
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace yorl::bench {

// Rounds from YORL_BENCH_ROUNDS, or `fallback`.
inline int rounds(int fallback = 7) {
  const char* v = std::getenv("YORL_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

inline double seconds_of(auto&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), med, v.back()};
}

inline void print_ratio(const std::string& name, const std::vector<double>& ratios, double target) {
  const Spread s = spread(ratios);
  std::printf("RATIO %s %.3f %.3f %.3f %.3f\n", name.c_str(), s.min, s.median, s.max, target);
  std::fflush(stdout);
}

inline void print_value(const std::string& name, const std::vector<double>& values, const std::string& unit,
                        double target) {
  const Spread s = spread(values);
  std::printf("VALUE %s %.3f %.3f %.3f %s %.3f\n", name.c_str(), s.min, s.median, s.max, unit.c_str(), target);
  std::fflush(stdout);
}

inline void print_rtf(const std::string& family, double one_thread, double all_cores, int threads) {
  std::printf("RTF %s %.4f %.4f %d\n", family.c_str(), one_thread, all_cores, threads);
  std::fflush(stdout);
}

// Times `baseline` and every subject once per round, the order turned by one place
// each round, and returns subject/baseline of every round for each subject: all of them
// are read against the same runs of the baseline, taken at the same moments.
inline std::vector<std::vector<double>> rotated_ratios(int n, const std::function<void()>& baseline,
                                                       const std::vector<std::function<void()>>& subjects) {
  const size_t k = subjects.size() + 1;  // the baseline is place 0
  std::vector<std::vector<double>> out(subjects.size());
  for (int r = 0; r < n; ++r) {
    std::vector<double> t(k);
    for (size_t i = 0; i < k; ++i) {
      const size_t at = (i + static_cast<size_t>(r)) % k;
      t[at] = seconds_of(at == 0 ? baseline : subjects[at - 1]);
    }
    for (size_t j = 0; j < subjects.size(); ++j) out[j].push_back(t[0] > 0 ? t[j + 1] / t[0] : 0);
  }
  return out;
}

// Times `subject` and `baseline` once per round, alternating which runs first, and
// returns subject/baseline of every round. Each callable returns nothing; make it
// do enough work (a loop inside) that one call takes at least a few milliseconds.
template <class Baseline, class Subject>
std::vector<double> paired_ratios(int n, Baseline&& baseline, Subject&& subject) {
  return rotated_ratios(n, std::ref(baseline), {std::ref(subject)})[0];
}

// paired_ratios, printed as one RATIO line.
template <class Baseline, class Subject>
void paired(const std::string& name, double target, Baseline&& baseline, Subject&& subject, int n = rounds()) {
  print_ratio(name, paired_ratios(n, baseline, subject), target);
}

}  // namespace yorl::bench
