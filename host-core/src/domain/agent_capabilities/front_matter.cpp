/*
 * Splits a document into the key and value fields of its leading "---" block and the body after
 * it. scan_front_matter first collects lines up to the closing marker, then reads them as fields,
 * and gives a body that points into the caller's text; parse_front_matter copies that body so its
 * result can outlive the text.
 */
#include "domain/agent_capabilities/front_matter.hpp"

#include <vector>

#include "core/base/case.hpp"
#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"

namespace host::agent_capabilities {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_block_marker(std::string_view v) {
  return v == ">" || v == "|" || v == ">-" || v == ">+" || v == "|-" || v == "|+";
}

bool indented(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

}  // namespace

FrontMatterView scan_front_matter(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto none = [&] { return FrontMatterView{{}, base::trim(text)}; };
  if (!text.starts_with("---")) return none();
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || !base::trim(text.substr(3, first_end - 3)).empty()) return none();

  // Lines after the opening one, each with its offset so the body can be cut out. The header
  // ends at the first "---" line, so the body is never split (documents run to 128 KiB).
  std::vector<std::pair<std::string_view, std::size_t>> lines;  // line, offset after its '\n'
  for (std::size_t pos = first_end + 1; pos <= text.size();) {
    auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Only the end is trimmed, because leading space is what tells an indented line from a
    // top-level key.
    lines.emplace_back(base::trim_end(text.substr(pos, end - pos)), nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl == std::string_view::npos || base::trim(lines.back().first) == "---") break;
    pos = nl + 1;
  }

  FrontMatterView out;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i].first;
    const std::string_view trimmed = base::trim(line);
    if (trimmed == "---") {
      out.body = base::trim(text.substr(lines[i].second));
      return out;
    }
    // Advances before any skip, so a block marker's loop starts on the line after its key.
    ++i;
    if (trimmed.empty() || trimmed.front() == '#' || indented(line)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = base::lower_full(base::trim(line.substr(0, colon)));
    if (key.empty()) continue;
    std::string_view value = base::trim(line.substr(colon + 1));
    if (is_block_marker(value)) {
      std::string block;
      // Both block styles are joined with single spaces and blank lines are dropped: "a", "", "b"
      // gives "a b".
      for (; i < lines.size(); ++i) {
        const std::string_view next = lines[i].first;
        if (base::trim(next).empty()) continue;
        // i stays on this line, so the outer loop reads it as the next key or the closing marker.
        if (!indented(next) || base::trim(next) == "---") break;
        if (!block.empty()) block += ' ';
        block += base::trim(next);
      }
      if (!block.empty()) out.fields[key] = std::move(block);
      continue;
    }
    value = base::trim(base::trim_ascii(base::trim_ascii(value, "\""), "'"));
    // An empty value sets nothing, so "name:" after "name: x" leaves x, while a later non-empty
    // value replaces it.
    if (!value.empty()) out.fields[key] = std::string(value);
  }
  // Without a closing marker the fields read so far are dropped and the whole text is the body.
  return none();
}

FrontMatter parse_front_matter(std::string_view text) {
  FrontMatterView view = scan_front_matter(text);
  return {std::move(view.fields), std::string(view.body)};
}

}  // namespace host::agent_capabilities
