#pragma once
// A quick test that a line cannot match a pattern: a run of bytes every match must contain,
// read off the pattern (for each alternative at its top level), each byte position a set of
// ASCII bytes. Finding none in a stretch of lines rules the whole stretch out without the
// regex engine. Patterns it cannot read safely have no filter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::tools {

class LineFilter {
 public:
  // None when some alternative holds no usable run, or the pattern uses anything the reader
  // does not know to be safe (inline options, negated classes, escapes it does not know).
  static std::optional<LineFilter> from_pattern(std::string_view pattern, bool caseless);

  // A byte of the first run at or after `from` (so of the first line there that holds one),
  // npos when none. A run never holds a line break, so it lies within one line.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  std::size_t find_by_anchors(std::string_view text, std::size_t from) const;
  std::size_t scan_blocks_sse2(std::string_view text, std::size_t from, std::size_t& s) const;
  std::size_t scan_blocks_avx2(std::string_view text, std::size_t from, std::size_t& s) const;
  bool holds_run(std::string_view text, std::size_t from, std::size_t start) const;

  // A set of bytes as a few ranges, so sixteen bytes are tested against it at once.
  struct Ranges {
    std::array<unsigned char, 3> low{};
    std::array<unsigned char, 3> span{};  // high - low
    std::size_t count = 0;
  };
  // Each alternative's run: its first bit, its length, and its two rarest positions.
  struct Alternative {
    std::size_t first_bit = 0;
    std::size_t length = 0;
    std::size_t first = 0, second = 0;
    Ranges first_set, second_set;
  };
  std::vector<Alternative> alternatives_;
  bool anchored_ = false;  // every alternative has two positions of few ranges
  std::size_t reach_ = 0;     // the farthest anchor from a run's start
  std::size_t shortest_ = 0;  // the shortest run

  // Bit i of table_[b]: byte b may stand at position i of a run; the runs of the
  // alternatives lie side by side in the 64 bits.
  std::array<std::uint64_t, 256> table_{};
  std::uint64_t starts_ = 0;
  std::uint64_t ends_ = 0;
  std::string literal_;  // the one run when it is plain bytes, found by memmem
};

}  // namespace host::tools
