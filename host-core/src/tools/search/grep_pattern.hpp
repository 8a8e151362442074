#pragma once
// Grep's compiled pattern: the form applied to one line, and, for a pattern whose matches
// never depend on what lies beyond its line, a multiline form that passes over many lines
// in one scan and leaves only the candidates to the per-line test.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/regex/regex.hpp"
#include "tools/search/line_filter.hpp"

namespace host::tools {

class GrepPattern {
 public:
  // The engine's own error text when it refuses the pattern.
  static std::expected<GrepPattern, std::string> compile(std::string_view pattern, bool caseless);

  const Regex& line() const { return line_; }
  // None for a pattern with assertions that could see past a line (\A, \z, \G, look-around,
  // inline options, verbs): those are tested line by line only.
  const Regex* scan() const { return scan_ ? &*scan_ : nullptr; }
  // Bytes every matching line holds, when the pattern shows them.
  const LineFilter* filter() const { return filter_ ? &*filter_ : nullptr; }

 private:
  GrepPattern(Regex line, std::optional<Regex> scan, std::optional<LineFilter> filter)
      : line_(std::move(line)), scan_(std::move(scan)), filter_(std::move(filter)) {}
  Regex line_;
  std::optional<Regex> scan_;
  std::optional<LineFilter> filter_;
};

// Whether the pattern matches inside a line the same whatever lines surround it.
bool is_line_local(std::string_view pattern);

}  // namespace host::tools
