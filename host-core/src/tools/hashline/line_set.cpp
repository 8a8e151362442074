/*
 * Every insertion goes through insert_range, which replaces all runs that overlap or touch the new
 * one with a single merged run, so the vector stays sorted, disjoint and non-adjacent. contains
 * needs that order for its binary search, and size can add up the runs because no line is in two
 * of them.
 */
#include "tools/hashline/line_set.hpp"

#include <algorithm>
#include <cassert>

namespace host::tools::hashline {

LineSet LineSet::range(std::uint32_t first, std::uint32_t last) {
  LineSet s;
  s.insert_range(first, last);
  return s;
}

void LineSet::insert_range(std::uint32_t first, std::uint32_t last) {
  assert(first <= last);
  // First run that could touch [first, last]: its end reaches first - 1.
  auto it = std::lower_bound(runs_.begin(), runs_.end(), first, [](const auto& run, std::uint32_t v) {
    return static_cast<std::uint64_t>(run.second) + 1 < v;
  });
  auto end = it;
  std::uint32_t lo = first, hi = last;
  // With runs 1-3 and 8-9, inserting 4-7 touches both and leaves the one run 1-9. The 64-bit sum
  // keeps last + 1 from wrapping to 0 at 0xFFFFFFFF.
  while (end != runs_.end() && static_cast<std::uint64_t>(end->first) <= static_cast<std::uint64_t>(last) + 1) {
    lo = std::min(lo, end->first);
    hi = std::max(hi, end->second);
    ++end;
  }
  it = runs_.erase(it, end);
  runs_.insert(it, {lo, hi});
}

void LineSet::merge(const LineSet& other) {
  for (const auto& [lo, hi] : other.runs_) insert_range(lo, hi);
}

bool LineSet::contains(std::uint32_t line) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), line,
                             [](std::uint32_t v, const auto& run) { return v < run.first; });
  return it != runs_.begin() && std::prev(it)->second >= line;
}

std::uint64_t LineSet::size() const {
  std::uint64_t n = 0;
  for (const auto& [lo, hi] : runs_) n += static_cast<std::uint64_t>(hi) - lo + 1;
  return n;
}

// The 64-bit counter lets the loop end after a run whose last line is 0xFFFFFFFF.
std::vector<std::uint32_t> LineSet::to_vector() const {
  std::vector<std::uint32_t> out;
  for (const auto& [lo, hi] : runs_)
    for (std::uint64_t v = lo; v <= hi; ++v) out.push_back(static_cast<std::uint32_t>(v));
  return out;
}

}  // namespace host::tools::hashline
