#include "tools/regex/regex.hpp"

#include <cstdint>
#include <vector>

#include <pcre2.h>

namespace host::tools {
namespace {

// Bounds on the backtracking work of one subject: a line takes milliseconds at worst.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
// Room for the automaton matcher's active states; a pattern needing more is not decided.
constexpr std::size_t kDfaWorkspace = 4096;

// The errors that mean the matcher gave up, not that the subject cannot match.
bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regex error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Match data is per thread: the compiled code is shared by every thread that searches.
struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr);
  std::vector<int> dfa_workspace = std::vector<int>(kDfaWorkspace);
  MatchData() {
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchData() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
};

MatchData& thread_match_data() {
  thread_local MatchData md;
  return md;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  pcre2_set_parens_nest_limit(ctx, kRegexNestLimit);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) {
    flags |= PCRE2_MULTILINE;
    pcre2_set_newline(ctx, PCRE2_NEWLINE_ANYCRLF);
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, ctx);
  pcre2_compile_context_free(ctx);
  if (!code) return std::unexpected(error_text(err));
  auto owned = std::make_shared<Code>();
  owned->code = code;
  std::size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  if (size > kRegexSizeLimit) {
    return std::unexpected("compiled pattern exceeds the size limit of " + std::to_string(kRegexSizeLimit) +
                           " bytes");
  }
  // Without JIT (an unsupported machine) the interpreter runs under the same limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(owned));
}

SearchOutcome Regex::search(std::string_view subject) const {
  MatchData& md = thread_match_data();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code_->code, text, subject.size(), 0, 0, md.data, md.context);
  if (rc >= 0) return SearchOutcome::match;
  // A bad UTF-8 subject and every other refusal count as no match.
  if (!is_limit(rc)) return SearchOutcome::no_match;
  // Whether there is a match does not depend on which one a matcher prefers. The automaton
  // has no back references or recursion; those, and its own limits, stay undecided.
  rc = pcre2_dfa_match(code_->code, text, subject.size(), 0, PCRE2_NO_UTF_CHECK, md.data, md.context,
                       md.dfa_workspace.data(), md.dfa_workspace.size());
  if (rc >= 0) return SearchOutcome::match;
  if (rc == PCRE2_ERROR_NOMATCH) return SearchOutcome::no_match;
  return SearchOutcome::limit;
}

std::optional<std::size_t> Regex::find_in_valid(std::string_view subject, std::size_t start) const {
  MatchData& md = thread_match_data();
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       PCRE2_NO_UTF_CHECK, md.data, md.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::string_view::npos;
  if (rc < 0) return std::nullopt;
  return pcre2_get_ovector_pointer(md.data)[0];
}

std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  // Its own match data (null): the shared one has room for the whole match only, not groups.
  MatchData& md = thread_match_data();
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                              nullptr, md.context, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                              replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(length);  // the length it needs, reported by OVERFLOW_LENGTH
      continue;
    }
    if (rc < 0) return std::nullopt;
    out.resize(length);
    return out;
  }
  return std::nullopt;
}

}  // namespace host::tools
