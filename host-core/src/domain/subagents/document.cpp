/*
 * Converts subagent definitions between records and text documents with a front matter block.
 * render_subagent_document writes the text; read_subagent_document loads a file, takes most fields
 * from the scanned front matter and passes them through the normalizing helpers. Fallback models
 * are the exception, as parse_fallback_models goes over the raw text itself. The reader gives
 * Unreadable when the text cannot be used at all, Ignored when a required part is missing or
 * invalid, and a filled record otherwise.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "domain/agent_capabilities/levels.hpp"
#include "core/base/case.hpp"
#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"
#include "domain/subagents/subagents.hpp"

namespace host::subagents {
namespace {

constexpr std::uint32_t kMaxTokenCap = 200000;

// The unexpected value converts to any Result type, so checks with different return types can
// share it.
std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::subagent_invalid, "SUBAGENT_INVALID: " + message));
}

// Accepts a plain positive decimal. One '+' is stripped by hand because from_chars does not take
// it. "250000" is lowered to 200000, but "5000000000" overflows 32 bits and gives nothing rather
// than the cap, as do "0" and "12k".
std::optional<std::uint32_t> token_cap(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return std::min(value, kMaxTokenCap);
}

}  // namespace

// A front matter value ends with its line, so line feeds in the description become spaces. The
// other values are written as they are and have to be single-line already.
std::string render_subagent_document(const records::UserSubagent& s, std::string_view body) {
  std::string description = s.description;
  std::replace(description.begin(), description.end(), '\n', ' ');
  std::string out = "---\nname: " + s.name + "\ndescription: " + description + "\n";
  // A lone inherit is written bare; together with other grants it goes into the bracketed list, as
  // in [inherit, Bash].
  if (s.tools.size() == 1 && base::ascii_lower(s.tools[0]) == "inherit")
    out += "tools: inherit\n";
  else
    out += fmt::format("tools: [{}]\n", fmt::join(s.tools, ", "));
  if (s.model) out += "model: " + *s.model + "\n";
  if (!s.fallbackModels.empty()) out += fmt::format("fallbackModels: [{}]\n", fmt::join(s.fallbackModels, ", "));
  if (s.thinkingLevel) out += "thinkingLevel: " + *s.thinkingLevel + "\n";
  if (s.maxTokens) out += fmt::format("maxTokens: {}\n", *s.maxTokens);
  out += "---\n\n";
  out += base::trim(body);
  out += '\n';
  return out;
}

// A missing or empty list gets the read-only default, while a list of unknown names gives an empty
// result. For example {"bash", "READ", "Bash", "foo", "inherit"} becomes {"inherit", "Bash",
// "Read"}: the input order is kept, repeats and unknown names are dropped, and inherit is moved to
// the front.
std::vector<std::string> normalize_tool_grants(const std::optional<std::vector<std::string>>& tools) {
  // The first of each pair must be lower case, because it is compared with a lowered key.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKnown = {{
      {"read", "Read"}, {"glob", "Glob"}, {"grep", "Grep"}, {"browserpreview", "BrowserPreview"},
      {"bash", "Bash"}, {"edit", "Edit"}, {"write", "Write"}}};
  const std::vector<std::string> fallback = {"Read", "Glob", "Grep"};
  const auto& input = tools && !tools->empty() ? *tools : fallback;
  std::vector<std::string> out;
  bool inherit = false;
  for (const auto& entry : input) {
    const std::string key = base::ascii_lower(base::trim(entry));
    if (key == "inherit") {
      inherit = true;
      continue;
    }
    for (auto [name, canonical] : kKnown)
      if (key == name && std::find(out.begin(), out.end(), canonical) == out.end()) out.emplace_back(canonical);
  }
  if (inherit) out.insert(out.begin(), "inherit");
  return out;
}

// A missing or blank pin is a success without a value, not an error. Only the first slash is
// examined, so "a/b/c" passes, while "a", "/a" and "a/" fail.
Result<std::optional<std::string>> check_model_pin(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string pin(base::trim(*model));
  if (pin.empty()) return std::nullopt;
  const auto slash = pin.find('/');
  if (slash == std::string::npos || slash == 0 || slash == pin.size() - 1)
    return invalid("`model` must be written as provider/model");
  return pin;
}

// An unknown level is dropped silently; " High " becomes "high".
std::optional<std::string> parse_thinking_level(const std::optional<std::string>& level) {
  if (!level) return std::nullopt;
  const std::string lower = base::lower_full(base::trim(*level));
  for (std::string_view known : {"off", "minimal", "low", "medium", "high", "xhigh", "max", "omit"})
    if (lower == known) return lower;
  return std::nullopt;
}

// Trimming comes first so that leading blanks do not use up the limit. Blank text gives an empty
// string, for which the reader ignores the document.
std::string limit_description(std::string_view text) {
  std::string_view t = base::trim(text);
  return std::string(t.substr(0, base::prefix_bytes(t, 400)));
}

// The first bad entry fails the whole list. Entries are compared after trimming, and a repeated
// one keeps its first position.
Result<std::vector<std::string>> check_fallback_models(const std::vector<std::string>& pins) {
  std::vector<std::string> out;
  for (const auto& raw : pins) {
    const std::string entry(base::trim(raw));
    // Starting as true for an empty entry skips the loop and gives it the same error as a control
    // character.
    bool control = entry.empty();
    for (std::size_t i = 0; i < entry.size() && !control;) {
      std::size_t len = 1;
      // Tested by code point, not by byte: U+00C0 is encoded as C3 80, and its second byte would
      // look like a control character.
      char32_t cp = base::decode_at(entry, i, len);
      control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
      i += len;
    }
    if (control) return invalid("fallbackModels entries must be non-empty provider/model pins");
    // These characters are the list syntax. An entry with a comma would be written by
    // render_subagent_document as one item and read back as two.
    if (entry.find_first_of("\"',[]") != std::string::npos) return invalid("fallbackModels contains a frontmatter delimiter");
    // Called only for its check; the entry is not blank here, so a success always carries a pin.
    if (auto pin = check_model_pin(entry); !pin) return std::unexpected(pin.error());
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

// Handles both a value on the key's line, such as [a/b, c/d], and "- " items on the lines below
// it. A document without an opening fence has no fallback models, which is not an error.
Result<std::vector<std::string>> parse_fallback_models(std::string_view text) {
  auto next_line = [&](std::size_t& pos) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line pos becomes size + 1, which ends the caller's loop. Text ending in a
    // line feed leaves pos == size, giving one more, empty line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::size_t pos = 0;
  if (base::trim(next_line(pos)) != "---") return std::vector<std::string>{};
  std::vector<std::string> list;
  bool open = false;
  while (pos <= text.size()) {
    const std::string_view line = base::trim(next_line(pos));
    // Blank lines and comments do not end an open item list.
    if (line.empty() || line.starts_with('#')) continue;
    if (line == "---") break;
    // Has to come before the colon search, or an item such as "- a/b:c" would be taken for a key
    // and end the list.
    if (open && line.starts_with("- ")) {
      list.emplace_back(base::trim(base::trim_ascii(base::trim(line.substr(2)), "\"'")));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      open = false;
      continue;
    }
    std::string key = base::lower_full(line.substr(0, colon));
    // Makes fallbackModels, fallback-models and Fallback_Models the same key.
    std::erase_if(key, [](char c) { return c == ' ' || c == '-' || c == '_'; });
    if (key != "fallbackmodels") {
      open = false;
      continue;
    }
    // A repeated key discards what the earlier one collected.
    list.clear();
    const std::string_view value = base::trim(line.substr(colon + 1));
    open = value.empty();
    if (open) continue;
    std::string_view inner = base::trim_ascii(value, "[]");
    // The <= lets a trailing comma produce one last empty piece: in "a/b,c/d," start reaches 8,
    // the size, and the empty piece is dropped below.
    for (std::size_t start = 0; start <= inner.size();) {
      auto comma = inner.find(',', start);
      std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      std::string_view cleaned = base::trim(base::trim_ascii(base::trim(piece), "\"'"));
      if (!cleaned.empty()) list.emplace_back(cleaned);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return check_fallback_models(list);
}

ReadOutcome read_subagent_document(const std::string& path, const agent_capabilities::EnabledState& state,
                                   fs::Filesystem& fs) {
  auto text = fs.read_file(path);
  if (!text || !base::is_valid_utf8(*text) || text->size() > kMaxDocumentBytes) return Unreadable{};
  const auto fm = agent_capabilities::scan_front_matter(*text);
  if (fm.body.empty()) return Ignored{};
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path is the
  // file name.
  const std::string file = path.substr(path.find_last_of('/') + 1);
  const auto dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  // A file named just ".md" has an empty stem and is ignored even if its front matter has a name.
  if (stem.empty() || !base::is_valid_utf8(stem)) return Ignored{};
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = fm.fields.find(key);
    if (it == fm.fields.end()) return std::nullopt;
    return it->second;
  };
  records::UserSubagent s;
  // The stem is used only when the name field is absent; a name that slugs to nothing does not
  // fall back to it.
  s.id = agent_capabilities::slugify_id(field("name").value_or(stem), kMaxIdChars);
  if (s.id.empty()) return Ignored{};
  s.name = s.id;
  s.description = limit_description(field("description").value_or(""));
  if (s.description.empty()) return Ignored{};
  // Stays empty when there is no tools field, which is what makes normalize_tool_grants choose its
  // default.
  std::optional<std::vector<std::string>> pieces;
  if (auto tools = field("tools")) {
    pieces.emplace();
    std::string_view inner = base::trim_ascii(*tools, "[]");
    for (std::size_t start = 0; start <= inner.size();) {
      auto comma = inner.find(',', start);
      pieces->emplace_back(base::trim(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // A present but empty list grants nothing rather than the default.
    if (pieces->size() == 1 && pieces->front().empty()) pieces->front() = "-";
  }
  s.tools = normalize_tool_grants(pieces);
  // The "-" set above for an empty list matches no known tool, so such a document ends here, as
  // does one naming only unknown tools.
  if (s.tools.empty()) return Ignored{};
  s.enabled = agent_capabilities::is_enabled(state, agent_capabilities::kSubagentsKind,
                                             agent_capabilities::CapabilityLevel::global, s.id, std::nullopt);
  s.createdAt = agent_capabilities::file_modified_at(path, fs);
  s.updatedAt = s.createdAt;
  if (auto cap = field("maxtokens")) s.maxTokens = token_cap(*cap);
  s.model = field("model");
  // Gets the full text because a list of items spans several lines, while field returns a single
  // string. One bad entry drops the whole document, whereas a bad token cap or thinking level only
  // leaves its field unset.
  auto fallback = parse_fallback_models(*text);
  if (!fallback) return Ignored{};
  s.fallbackModels = std::move(*fallback);
  s.thinkingLevel = parse_thinking_level(field("thinkinglevel"));
  s.path = base::path_text(path);
  s.sizeBytes = text->size();
  s.level = "global";
  return s;
}

}  // namespace host::subagents
