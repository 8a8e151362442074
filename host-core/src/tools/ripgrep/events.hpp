#pragma once
// A reader of exactly the members Grep uses from one line of rg's --json output. It walks
// the text once and builds no value tree: the submatches and every other member are only
// checked and skipped. Text that is not one JSON object reads as no event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::tools::ripgrep_detail {

struct MatchEvent {
  std::optional<std::string> path;   // data.path.text when a string
  std::uint64_t line_number = 0;     // data.line_number when a non-negative integer, else 0
  std::optional<std::string> text;   // data.lines.text when a string
  std::optional<std::string> bytes;  // data.lines.bytes when a string (Base64)
};

// True for a "match" event; `out` then holds its members (a repeated member counts as its
// last occurrence).
bool read_match_event(std::string_view line, MatchEvent& out);

}  // namespace host::tools::ripgrep_detail
