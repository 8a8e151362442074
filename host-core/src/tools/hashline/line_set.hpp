#pragma once
// A set of 1-based line numbers kept as sorted closed intervals, so "every line of a
// million-line file" costs one entry.
#include <cstdint>
#include <utility>
#include <vector>

namespace host::tools::hashline {

class LineSet {
 public:
  LineSet() = default;
  static LineSet range(std::uint32_t first, std::uint32_t last);

  void insert(std::uint32_t line) { insert_range(line, line); }
  void insert_range(std::uint32_t first, std::uint32_t last);
  void merge(const LineSet& other);
  bool contains(std::uint32_t line) const;
  bool empty() const { return runs_.empty(); }
  std::uint64_t size() const;
  std::vector<std::uint32_t> to_vector() const;

  bool operator==(const LineSet&) const = default;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;  // disjoint, non-adjacent, ascending
};

}  // namespace host::tools::hashline
