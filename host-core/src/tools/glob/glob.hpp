#pragma once
// Glob patterns over paths with "/" separators: `*`, `?` and classes never cross a separator,
// `**` as a whole component spans any number of components (none included), braces give
// alternatives. Case-sensitive.
// Pure functions on strings: no file system access, no state.
#include <expected>
#include <string>
#include <string_view>

#include "tools/regex/regex.hpp"

namespace host::tools {

enum class Backslash {
  separator,  // tool patterns: a backslash stands for "/"
  escape,     // ignore files: a backslash makes the next character literal
};

class GlobMatcher {
 public:
  // The error is "error parsing glob '{pattern}': {reason}".
  static std::expected<GlobMatcher, std::string> compile(std::string_view pattern,
                                                         Backslash backslash = Backslash::separator);

  // The whole candidate (a path with "/" separators, valid UTF-8) matches the pattern.
  // A glob compiles to a pattern without back references, which the engine always decides.
  bool matches(std::string_view candidate) const { return regex_.search(candidate) == SearchOutcome::match; }

 private:
  explicit GlobMatcher(Regex regex) : regex_(std::move(regex)) {}
  Regex regex_;
};

// The regular expression a glob pattern stands for, or the reason it does not parse.
std::expected<std::string, std::string> glob_to_regex(std::string_view pattern, Backslash backslash);

}  // namespace host::tools
