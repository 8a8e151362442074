// Names and relative paths of imported memory documents.
#include <array>

#include "domain/agent_import/agent_import.hpp"
#include "domain/agent_import/failures.hpp"
#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::agent_import {
namespace {

// ASCII only: accented letters and other scripts are turned into dashes by memory_file_name.
bool kept_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Windows reserves these names whatever the extension; a shared folder must stay portable.
bool is_device_name(std::string_view segment) {
  // Cuts at the first dot, so "con.tar.md" gives "con" and is caught.
  const std::string stem = base::ascii_lower(segment.substr(0, segment.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  for (auto d : kPlain)
    if (stem == d) return true;
  // Matches com1 to com9 and lpt1 to lpt9; "com0" and "com10" are ordinary names.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

bool has_unsafe_character(std::string_view segment) {
  return user_memory::has_control_character(segment) || segment.find_first_of("\"*:<>?|") != std::string_view::npos;
}

bool is_safe_segment(std::string_view s) {
  // The segment must not be empty, since front() and back() need a character; the caller rules
  // that out first. The length is in bytes, and leading dots are refused along with trailing ones.
  return s.size() <= 120 && s.front() != '.' && s.back() != '.' && base::trim(s) == s && !has_unsafe_character(s) &&
         !is_device_name(s);
}

// Goes by the lead byte alone. A stray continuation byte counts as one, and a character cut off at
// the end merely carries the index past the end, which stops the loop.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

// Always yields a usable name instead of an error. "docs/My notes (v2)" loses its folder, becomes
// "My-notes-v2-" and ends as "My-notes-v2.md".
std::string memory_file_name(std::string_view name) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const auto cut = name.find_last_of("/\\");
  std::string_view segment = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (segment.empty()) return "memory.md";
  segment = base::trim(segment);
  std::string out;
  for (std::size_t i = 0; i < segment.size();) {
    const char c = segment[i];
    if (kept_in_name(c)) {
      out += c;
      ++i;
      continue;
    }
    // One replacement per character, however many bytes it takes.
    i += utf8_length(static_cast<unsigned char>(c));
    // Runs of replaced characters shrink to a single dash.
    if (out.empty() || out.back() != '-') out += '-';
  }
  // Stripping the dots as well keeps the result from being a hidden file. If nothing else remains,
  // the default name is used.
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "memory.md";
  out = out.substr(first, out.find_last_not_of("-.") - first + 1);
  if (!base::ascii_lower(out).ends_with(".md")) out += ".md";
  // 117 bytes and the ending make 120, the limit is_safe_segment also sets. The text is pure ASCII
  // by now, so the cut cannot split a character.
  if (out.size() > 120) out = out.substr(0, 117) + ".md";
  return out;
}

// Refuses where memory_file_name would repair, because the caller asked for this very path. Only
// blanks around the whole path are dropped.
Result<std::string> check_memory_relative_path(std::string_view path) {
  const std::string_view trimmed = base::trim(path);
  if (trimmed.empty() || trimmed.size() > 512)
    return std::unexpected(invalid("memory relative path is empty or too long"));
  if (trimmed.front() == '/' || trimmed.find('\\') != std::string_view::npos ||
      trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(invalid("memory relative path is unsafe"));
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto slash = trimmed.find('/', start);
    segments.push_back(trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The file name counts too, so at most seven folders can stand above it.
  if (segments.size() > 8) return std::unexpected(invalid("memory relative path is too deep"));
  for (std::string_view s : segments) {
    // An empty segment comes from a doubled or closing slash. This test must stay ahead of
    // is_safe_segment, which reads the first and last character.
    if (s.empty() || s == "." || s == "..") return std::unexpected(invalid("memory relative path contains traversal"));
    if (!is_safe_segment(s)) return std::unexpected(invalid("memory relative path is unsafe"));
  }
  return std::string(trimmed);
}

}  // namespace host::agent_import
