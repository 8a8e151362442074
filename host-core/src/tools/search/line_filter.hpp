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
  std::size_t find_by_anchor(std::string_view text, std::size_t from) const;
  bool holds_run(std::string_view text, std::size_t from, std::size_t start, std::size_t length,
                 std::size_t first_bit) const;

  // Each alternative's run: its first bit, its length, and the position of its rarest set.
  struct Alternative {
    std::size_t first_bit = 0;
    std::size_t length = 0;
    std::size_t anchor = 0;
  };
  std::vector<Alternative> alternatives_;
  std::string anchor_bytes_;  // the bytes of every anchor, when few enough to look for at once

  // Bit i of table_[b]: byte b may stand at position i of a run; the runs of the
  // alternatives lie side by side in the 64 bits.
  std::array<std::uint64_t, 256> table_{};
  std::uint64_t starts_ = 0;
  std::uint64_t ends_ = 0;
  std::string literal_;  // the one run when it is plain bytes, found by memmem
};

}  // namespace host::tools
