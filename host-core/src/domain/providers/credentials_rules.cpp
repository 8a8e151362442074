/*
 * Checks and normalizes provider input: custom headers, model aliases, thinking levels and model
 * bindings. One function holds the rules for a single header; the strict variant stops at its
 * first refusal, while the lenient one drops the refused entry and goes on. Binding normalization
 * never refuses with a message: it repairs or clears fields, and drops a binding only when its id
 * is blank. The functions share no mutable state and work on copies or return new values.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"
#include "domain/providers/credentials.hpp"

namespace host::providers::credentials {
namespace {

// Both limits count UTF-8 bytes, not characters, and apply after trimming and, for the value,
// after full-width folding.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxValueBytes = 4096;

// Entries must be lowercase, because the name is lowercased before it is looked up here.
constexpr std::string_view kReserved[] = {
    "te",         "host",          "cookie",         "trailer",           "upgrade",
    "api-key",    "x-api-key",     "set-cookie",     "connection",        "keep-alive",
    "content-type", "authorization", "content-length", "transfer-encoding", "chatgpt-account-id",
    "x-opencode-session", "proxy-authorization"};

// Matched exactly, letter case included: "High" is not a known level.
constexpr std::string_view kLevels[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

// U+FEFF is named separately because Unicode does not class it as white space.
bool header_space(char32_t c) { return base::is_white_space(c) || c == 0xFEFF; }

// White space and U+FEFF off both ends.
std::string_view header_trim(std::string_view text) {
  return base::trim_end_if(base::trim_start_if(text, header_space), header_space);
}


bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `name` must not be empty, since front() would then be undefined; check_header() rules that out
// first. "X-Trace-1" passes, while "-X" and "X_Trace" do not.
bool name_allowed(std::string_view name) {
  if (!ascii_alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

// Up to U+00FF only the code is shown, which keeps control characters out of the message. Above
// that the character comes first, as in "中 (U+4E2D)".
std::string describe_char(char32_t c) {
  std::string code = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
  if (c <= 0xFF) return code;
  std::string out;
  base::append_utf8(out, c);
  return out + " (" + code + ")";
}

bool is_level(std::string_view s) { return std::find(std::begin(kLevels), std::end(kLevels), s) != std::end(kLevels); }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(base::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::string fold_full_width(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = base::decode_at(text, i, len);
    // The two ranges run in parallel at a distance of 0xFEE0: U+FF21 becomes 0x41, "A". Anything
    // else is copied byte for byte, so the result is never longer than the input and the reserve
    // above suffices.
    if (c >= 0xFF01 && c <= 0xFF5E)
      out += static_cast<char>(c - 0xFEE0);
    else if (c == 0x3000)
      out += ' ';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::expected<std::optional<std::pair<std::string, std::string>>, std::string> check_header(std::string_view raw_name,
                                                                                           std::string_view raw_value) {
  using Accepted = std::optional<std::pair<std::string, std::string>>;
  // Only the value is folded. A name typed in full-width letters stays as it is and fails the name
  // check below.
  const std::string name(header_trim(raw_name));
  const std::string value = fold_full_width(header_trim(raw_value));
  // A blank name with a blank value is ignored as an empty entry; a blank name with a value is an
  // error.
  if (name.empty()) {
    if (value.empty()) return Accepted{};
    return std::unexpected("HEADERS_INVALID: header name is required");
  }
  if (name.size() > kMaxNameBytes) return std::unexpected("HEADERS_INVALID: header name is too long");
  if (value.size() > kMaxValueBytes) return std::unexpected("HEADERS_INVALID: header value is too long");
  // Trimming has already removed line breaks at the ends, so this concerns those inside. It runs
  // before the other content checks so that a line break gets its own message.
  if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
    return std::unexpected("HEADERS_INVALID: must not contain CR or LF");
  if (!name_allowed(name)) return std::unexpected(fmt::format("HEADERS_INVALID: header name \"{}\" is not allowed", name));
  const std::string lower = base::ascii_lower(name);
  if (std::find(std::begin(kReserved), std::end(kReserved), lower) != std::end(kReserved))
    return std::unexpected(fmt::format("HEADERS_INVALID: header \"{}\" is reserved", name));
  // Counts characters while `i` counts bytes. In "é中" the second character is reported at index 1,
  // although it starts at byte 2.
  std::size_t index = 0;
  for (std::size_t i = 0; i < value.size(); ++index) {
    std::size_t len = 1;
    char32_t c = base::decode_at(value, i, len);
    // Allows tab, printable ASCII and U+0080 to U+00FF; DEL (0x7F) falls in the gap between the
    // ranges and is refused.
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFF)))
      return std::unexpected(fmt::format(
          "HEADERS_INVALID: header \"{}\" value has {} at character index {}; header values must be printable Latin-1",
          name, describe_char(c), index));
    i += len;
  }
  // An empty value is ignored only after the name has been checked, so a reserved name is refused
  // even without a value.
  if (value.empty()) return Accepted{};
  return Accepted{std::pair{name, value}};
}

std::expected<Headers, std::string> validate_headers(const Headers& headers) {
  Headers kept;
  std::vector<std::string> lowered;
  for (const auto& [name, value] : headers) {
    auto entry = check_header(name, value);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    std::string lower = base::ascii_lower((*entry)->first);
    // The map's keys are distinct only as spelled; trimming and case folding can make two of them
    // equal, as with "X-Id" and "x-id".
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end())
      return std::unexpected(fmt::format("HEADERS_INVALID: duplicate header \"{}\"", (*entry)->first));
    lowered.push_back(std::move(lower));
    kept.insert_or_assign((*entry)->first, (*entry)->second);
  }
  // Counts accepted headers only: 32 pass and 33 are refused, while ignored entries take no place.
  if (kept.size() > kMaxHeaders) return std::unexpected(fmt::format("HEADERS_INVALID: at most {} headers", kMaxHeaders));
  return kept;
}

Headers sanitize_headers(const Headers& headers) {
  Headers kept;
  for (const auto& [name, value] : headers) {
    auto entry = check_header(name, value);
    if (!entry || !*entry) continue;
    const std::string lower = base::ascii_lower((*entry)->first);
    // The map is keyed by exact spelling, so an assignment alone would keep both forms. "X-A"
    // sorts before "x-a" in byte order, so the latter replaces it, name and value.
    std::erase_if(kept, [&](const auto& item) { return base::ascii_lower(item.first) == lower; });
    kept.insert_or_assign((*entry)->first, (*entry)->second);
  }
  return kept;
}

Checked check_alias_lengths(const std::vector<records::ModelBinding>& models) {
  for (const auto& binding : models) {
    if (!binding.alias) continue;
    // Measured in characters, so an alias of 60 three-byte characters passes although it takes 180
    // bytes.
    if (base::count_chars(base::trim(*binding.alias)) > kMaxAliasChars)
      return std::unexpected(fmt::format("MODEL_ALIAS_TOO_LONG: alias for model \"{}\" exceeds {} characters",
                                         base::trim(binding.id), kMaxAliasChars));
  }
  return {};
}

// For example [" high ", "bogus", "high", "low"] gives ["high", "low"].
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& levels) {
  std::vector<std::string> out;
  for (const auto& level : levels) {
    std::string t(base::trim(level));
    if (is_level(t) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// " User " becomes "user"; any other word, such as "discovered", becomes none.
std::optional<std::string> normalize_source(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  std::string s = base::ascii_lower(base::trim(*source));
  if (s == "user" || s == "catalog") return s;
  return std::nullopt;
}

std::optional<records::ModelBinding> normalize_model_binding(records::ModelBinding b) {
  b.id = std::string(base::trim(b.id));
  if (b.id.empty()) return std::nullopt;
  // The levels are cleaned first because the default level below is chosen from the cleaned list.
  b.thinkingLevels = normalize_thinking_levels(b.thinkingLevels);
  if (b.thinkingProtocol && *b.thinkingProtocol != "adaptive" && *b.thinkingProtocol != "legacy")
    b.thinkingProtocol.reset();
  const auto& levels = b.thinkingLevels;
  // The result keeps one rule: no levels means no default, and otherwise the default is one of the
  // levels or "omit".
  if (levels.empty()) {
    b.defaultThinkingLevel.reset();
  } else if (!b.defaultThinkingLevel) {
    b.defaultThinkingLevel = levels.front();
  } else {
    std::string wanted(base::trim(*b.defaultThinkingLevel));
    if (wanted == "omit") {
      // "omit" is kept only when there is a level other than "off": with ["off", "low"] it stays,
      // with ["off"] it becomes "off".
      bool beyond_off = std::any_of(levels.begin(), levels.end(), [](const auto& l) { return l != "off"; });
      b.defaultThinkingLevel = beyond_off ? "omit" : "off";
    } else if (std::find(levels.begin(), levels.end(), wanted) != levels.end()) {
      b.defaultThinkingLevel = wanted;
    } else {
      // A default outside the list falls back to the first level: "max" with ["low", "high"] gives
      // "low".
      b.defaultThinkingLevel = levels.front();
    }
  }
  b.alias = trimmed_or_none(b.alias);
  b.contextWindowSource = normalize_source(b.contextWindowSource);
  b.maxTokensSource = normalize_source(b.maxTokensSource);
  // Zero stands for "not set" in both counts and is replaced by the default, 128000 or 8192.
  if (b.contextWindow == 0) b.contextWindow = kDefaultContextWindow;
  if (b.maxTokens == 0) b.maxTokens = kDefaultMaxTokens;
  return b;
}

// Keeps the input order and drops bindings with a blank id; bindings that share an id are all
// kept.
std::vector<records::ModelBinding> normalize_model_bindings(std::vector<records::ModelBinding> bindings) {
  std::vector<records::ModelBinding> out;
  for (auto& b : bindings)
    if (auto n = normalize_model_binding(std::move(b))) out.push_back(std::move(*n));
  return out;
}

}  // namespace host::providers::credentials
