#pragma once
// A reader of exactly the members Grep uses from one line of rg's --json output. It walks
// the text once and builds no value tree: the submatches and every other member are only
// checked and skipped. Text that is not one JSON object reads as no event.
#include <cstdint>
#include <string>
#include <string_view>

namespace host::tools::ripgrep_detail {

// Each string is meaningful only when its flag is set; unset strings keep their room.
struct MatchEvent {
  bool has_path = false;
  std::string path;  // data.path.text when a string
  std::uint64_t line_number = 0;  // data.line_number when a non-negative integer, else 0
  bool has_text = false;
  std::string text;  // data.lines.text when a string
  bool has_bytes = false;
  std::string bytes;  // data.lines.bytes when a string (Base64)
};

// A reader that keeps its buffers from one line to the next.
class MatchEventReader {
 public:
  // True for a "match" event, whose members `event()` then holds (a repeated member counts
  // as its last occurrence).
  bool read(std::string_view line);
  const MatchEvent& event() const { return event_; }

 private:
  MatchEvent event_;
  std::string key_;
  std::string type_;
};

}  // namespace host::tools::ripgrep_detail
