#include "tools/search/grep_pattern.hpp"

namespace host::tools {
namespace {

// "(?i)" or "(?i:": option letters that keep ^ and $ at line breaks (no "-m", no "^").
bool is_harmless_option_group(std::string_view rest) {
  bool negated = false;
  for (char c : rest) {
    if (c == ')' || c == ':') return true;
    if (c == '-') {
      negated = true;
    } else if (c == 'm' && negated) {
      return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool is_line_local(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c == '\\') {
      // Subject-start and subject-end assertions differ between a line and a buffer.
      if (next == 'A' || next == 'z' || next == 'Z' || next == 'G') return false;
      ++i;
      continue;
    }
    if (c == '(' && next == '*') return false;  // verbs such as (*CR) change what a line is
    if (c == '(' && next == '?') {
      const char third = i + 2 < pattern.size() ? pattern[i + 2] : '\0';
      const char fourth = i + 3 < pattern.size() ? pattern[i + 3] : '\0';
      const bool named = (third == '<' && fourth != '=' && fourth != '!') || third == 'P' || third == '\'';
      // Look-around could see the neighbouring lines; other groups and options cannot.
      if (third != ':' && !named && !is_harmless_option_group(pattern.substr(i + 2))) return false;
    }
  }
  return true;
}

std::expected<GrepPattern, std::string> GrepPattern::compile(std::string_view pattern, bool caseless) {
  auto line = Regex::compile(pattern, {.caseless = caseless});
  if (!line) return std::unexpected(line.error());
  std::optional<Regex> scan;
  if (is_line_local(pattern)) {
    if (auto multi = Regex::compile(pattern, {.caseless = caseless, .multiline = true})) scan = std::move(*multi);
  }
  return GrepPattern(std::move(*line), std::move(scan), LineFilter::from_pattern(pattern, caseless));
}

}  // namespace host::tools
