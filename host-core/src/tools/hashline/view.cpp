/*
 * Renders file lines as a numbered view under a path and tag header, and undoes that form when
 * such a view comes back as content. Rendering stops at the line limit or the byte budget,
 * whichever comes first, and notes which lines were shown whole. Stripping relies on the header
 * parser to decide whether the content is a view at all.
 */
#include "tools/hashline/view.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base/utf8.hpp"

namespace host::tools::hashline {
namespace {

// isxdigit is undefined for negative values other than EOF, hence the cast for bytes above 0x7F.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format_view_header(std::string_view display_path, std::string_view tag) {
  std::string out = "[";
  out += display_path;
  out += '#';
  out += tag;
  out += ']';
  return out;
}

RenderedView render_tagged_lines(std::string_view display_path, const tag::DecodedText& decoded, std::string_view tag,
                                 std::size_t offset, std::size_t limit, std::size_t max_chars,
                                 std::size_t byte_budget) {
  RenderedView view;
  view.tag = std::string(tag);
  view.text = format_view_header(display_path, tag);
  view.text += '\n';
  std::size_t total = view.text.size();

  const std::vector<std::string> lines = tag::split_lines(decoded.text);
  // `offset` counts from 0 while the printed numbers count from 1; an offset past the end yields
  // the header alone.
  std::size_t index = std::min(offset, lines.size());
  bool first = true;
  std::string row;
  while (index < lines.size() && view.shown < limit) {
    std::string_view line = lines[index];
    const bool cut = base::count_chars(line) > max_chars;
    if (cut) line = line.substr(0, base::prefix_bytes(line, max_chars));
    row = std::to_string(index + 1);
    row += ':';
    row += line;
    // The header's LF is already counted, so only later rows add a separator. After "[a#12AB]" and
    // its LF (9 bytes), "1:hi" makes 13 and "2:yo" makes 18.
    total += row.size() + (first ? 0 : 1);
    // The row is measured before it is appended, so rows are left out whole. The header is written
    // even when it alone exceeds the budget.
    if (total > byte_budget) {
      view.budget_hit = true;
      view.more = true;
      return view;
    }
    if (!first) view.text += '\n';
    view.text += row;
    first = false;
    ++view.shown;
    if (cut) {
      ++view.cut;
    } else {
      // A shortened line is counted in `cut` but kept out of `seen`, which must hold only lines
      // shown in full.
      view.seen.insert(static_cast<std::uint32_t>(index + 1));
    }
    ++index;
  }
  view.more = index < lines.size();
  return view;
}

std::optional<ViewHeader> parse_view_header(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view inner = line.substr(1, line.size() - 2);
  // The last '#' splits, so a path may contain one: "[a#b#12ab]" gives path "a#b" and tag "12ab".
  const std::size_t hash = inner.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view tag = inner.substr(hash + 1);
  if (tag.size() != 4) return std::nullopt;
  for (char c : tag)
    if (!is_hex(c)) return std::nullopt;
  return ViewHeader{std::string(inner.substr(0, hash)), std::string(tag)};
}

std::string strip_pasted_view(std::string_view content) {
  // split_lines gives the same lines with or without a final LF, so it is remembered here for the
  // join.
  const bool trailing = !content.empty() && content.back() == '\n';
  std::vector<std::string> lines = tag::split_lines(content);
  if (lines.empty() || !parse_view_header(lines.front())) return std::string(content);

  std::vector<std::string> kept;
  kept.reserve(lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string& line = lines[i];
    const std::size_t colon = line.find(':');
    bool numbered = colon != std::string::npos && colon > 0;
    // Only digits from the line's start up to the first colon count as a prefix: "12:a:b" becomes
    // "a:b", while "a:1" and ":x" stay whole. The number is not compared with the row's position.
    for (std::size_t k = 0; numbered && k < colon; ++k) numbered = is_digit(line[k]);
    kept.push_back(numbered ? line.substr(colon + 1) : std::move(line));
  }
  return tag::join_lines(kept, trailing);
}

}  // namespace host::tools::hashline
