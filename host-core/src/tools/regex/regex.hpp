#pragma once
// PCRE2 with UTF and UCP (Unicode \w, \s, \b), JIT when the machine has it, and match and
// depth limits, so no pattern can hang the thread that runs it. A subject on which the
// backtracking matcher hits a limit is tried again by PCRE2's automaton matcher, which
// does not backtrack; only when that cannot decide either is the limit reported.
// A compiled pattern is read-only once built and match data is per thread, so one
// pattern may be used from several search threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host::tools {

struct RegexOptions {
  bool caseless = false;
  // ^ and $ at every line break (LF, CR or CRLF): for scanning many lines at once.
  bool multiline = false;
};

// The limits of a compiled pattern.
inline constexpr std::size_t kRegexSizeLimit = 10485760;
inline constexpr std::uint32_t kRegexNestLimit = 250;

// Whether a subject holds a match; `limit` when the engine gave up before it could tell.
enum class SearchOutcome { no_match, match, limit };

class Regex {
 public:
  // The engine's own error text when it rejects the pattern.
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});

  // A match anywhere in `subject`; ill-formed UTF-8 never matches.
  SearchOutcome search(std::string_view subject) const;

  // Where the first match at or after byte `start` begins, npos when there is none, and
  // nothing when a limit was hit. The caller has checked that `subject` is valid UTF-8 and
  // that `start` is a character boundary.
  std::optional<std::size_t> find_in_valid(std::string_view subject, std::size_t start) const;

  // Every non-overlapping match replaced, left to right; "$1" in `replacement` stands for the
  // first group. Nothing when a limit was hit or the subject is not valid UTF-8.
  std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace host::tools
