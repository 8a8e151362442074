#pragma once
// Tagged views: "[path#TAG]" followed by "N:line" rows, and recognising one pasted back.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/hashline/line_set.hpp"
#include "tools/hashline/tag.hpp"

namespace host::tools::hashline {

struct RenderedView {
  std::string text;  // header, LF, shown lines joined by LF
  std::string tag;
  std::size_t shown = 0;
  std::size_t cut = 0;
  LineSet seen;  // lines shown in full
  bool budget_hit = false;
  bool more = false;
};

struct ViewHeader {
  std::string path;
  std::string tag;  // as written (either case)
};

// "[path#TAG]"
std::string format_view_header(std::string_view display_path, std::string_view tag);

RenderedView render_tagged_lines(std::string_view display_path, const tag::DecodedText& decoded, std::string_view tag,
                                 std::size_t offset, std::size_t limit, std::size_t max_chars,
                                 std::size_t byte_budget);

std::optional<ViewHeader> parse_view_header(std::string_view line);

// Write content that starts with a pasted view loses the header and the "N:" prefixes.
std::string strip_pasted_view(std::string_view content);

}  // namespace host::tools::hashline
