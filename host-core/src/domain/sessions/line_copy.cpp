#include "domain/sessions/line_copy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/records/json_writer.hpp"
#include "domain/sessions/message_views.hpp"

namespace host::sessions {
namespace {

// Meta members the shell's message carries under the same name, as the same text.
constexpr std::array<std::string_view, 6> kMetaTexts = {"agentName", "command",        "modelId",
                                                         "providerId", "revisionRootId", "status"};

// A string token as the host's writer writes one: no control byte, and only the escapes it
// uses for '"', '\' and the named control characters, so its bytes are the writer's own.
struct Token {
  std::string_view raw;  // quotes included
  std::size_t escapes = 0;
};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool done() const { return i_ == s_.size(); }

  std::optional<Token> string() {
    if (!at('"')) return std::nullopt;
    Token t;
    for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
      j = plain_run(j);
      if (j >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        t.raw = s_.substr(i_, j + 1 - i_);
        i_ = j + 1;
        return t;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (j + 1 >= s_.size()) return std::nullopt;
        switch (s_[j + 1]) {
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
          default: return std::nullopt;  // \u and \/ have other spellings in the writer
        }
        ++t.escapes;
        ++j;
        continue;
      }
    }
    return std::nullopt;
  }

  // Characters of the text a token stands for: each escape is two bytes for one.
  static std::uint64_t chars_of(const Token& t) {
    std::uint64_t n = 0;
    for (unsigned char c : t.raw.substr(1, t.raw.size() - 2))
      if ((c & 0xC0) != 0x80) ++n;
    return n - t.escapes;
  }

  // A value in the form the writer gives it (objects with their members sorted by name,
  // integers only among numbers, no blanks); its bytes, or none.
  std::optional<std::string_view> value(int depth = 0) {
    const std::size_t from = i_;
    if (!canonical(depth)) return std::nullopt;
    return s_.substr(from, i_ - from);
  }

  // A member name written without escapes, and its colon.
  std::optional<std::string_view> name() {
    auto t = string();
    if (!t || t->escapes != 0 || !take(':')) return std::nullopt;
    return t->raw.substr(1, t->raw.size() - 2);
  }

 private:
  // The first byte at or after `j` that ends a run of plain string bytes ('"', '\\' or a
  // control byte).
  std::size_t plain_run(std::size_t j) const {
    j = records::plain_words_end(s_, j);
    for (; j < s_.size(); ++j) {
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return j;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, so it stands for one integer written back alike.
  bool integer() {
    const bool negative = take('-');
    const std::size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::size_t n = i_ - digits;
    if (n == 0 || n > 18 || (n > 1 && s_[digits] == '0') || (negative && n == 1 && s_[digits] == '0')) return false;
    return !at('.') && !at('e') && !at('E');
  }

  bool canonical(int depth) {
    if (depth > 32 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': return string().has_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[':
        ++i_;
        if (take(']')) return true;
        do {
          if (!canonical(depth + 1)) return false;
        } while (take(','));
        return take(']');
      case '{': {
        ++i_;
        if (take('}')) return true;
        std::string_view last;
        bool first = true;
        do {
          auto n = name();
          if (!n || (!first && *n <= last)) return false;
          first = false;
          last = *n;
          if (!canonical(depth + 1)) return false;
        } while (take(','));
        return take('}');
      }
      default: return integer();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

using Member = std::pair<std::string_view, std::string_view>;  // name, value as written

// The members of one message: at most the six of a tool call, the six meta texts and four
// of the message's own, so they stay on the stack.
class Members {
 public:
  bool emplace_back(std::string_view name, std::string_view value) {
    if (n_ == items_.size()) return false;
    items_[n_++] = Member{name, value};
    return true;
  }
  Member* begin() { return items_.data(); }
  Member* end() { return items_.data() + n_; }
  const Member* begin() const { return items_.data(); }
  const Member* end() const { return items_.data() + n_; }
  std::size_t size() const { return n_; }
  Member& operator[](std::size_t k) { return items_[k]; }

 private:
  std::array<Member, 20> items_{};
  std::size_t n_ = 0;
};

// [{"text":"...","type":"text"}] in either member order; the text token.
std::optional<Token> single_text_block(Cursor& in) {
  if (!in.take('[') || !in.take('{')) return std::nullopt;
  std::optional<Token> text;
  bool typed = false;
  do {
    auto name = in.name();
    if (!name) return std::nullopt;
    auto value = in.string();
    if (!value) return std::nullopt;
    if (*name == "text" && !text) {
      text = *value;
    } else if (*name == "type" && !typed && value->raw == "\"text\"") {
      typed = true;
    } else {
      return std::nullopt;
    }
  } while (in.take(','));
  if (!in.take('}') || !in.take(']') || !typed) return std::nullopt;
  return text;
}

// [{"type":"tool_call",...}] with its members sorted by name: the members the message shows
// of it, under the message's names, and its text (none when it has none).
bool single_tool_block(Cursor& in, Members& out, std::optional<std::string_view>& text) {
  if (!in.take('[') || !in.take('{')) return false;
  static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
      {"args", "toolArgs"},   {"callId", "toolCallId"},      {"completedAt", "toolCompletedAt"},
      {"durationMs", "toolDurationMs"}, {"result", "toolResult"}, {"status", "toolStatus"}};
  std::string_view last;
  bool first = true, typed = false;
  do {
    auto name = in.name();
    if (!name || (!first && *name <= last)) return false;
    first = false;
    last = *name;
    auto value = in.value();
    if (!value) return false;
    const bool is_text = value->front() == '"';
    if (*name == "type") {
      if (*value != "\"tool_call\"") return false;
      typed = true;
    } else if (*name == "text") {
      if (!is_text) return false;
      text = *value;
    } else if (auto shown = std::ranges::find(kShown, *name, &std::pair<std::string_view, std::string_view>::first);
               shown != std::end(kShown)) {
      // Texts stay texts, the duration an integer; args and result any value but null.
      const bool any = *name == "args" || *name == "result";
      const bool integer = *name == "durationMs";
      if (any ? *value == "null" : integer ? (is_text || value->front() == '[' || value->front() == '{' ||
                                              value->front() == 't' || value->front() == 'f' || value->front() == 'n')
                                           : !is_text)
        return false;
      out.emplace_back(shown->second, *value);
    }
    // Other members of the block are not shown.
  } while (in.take(','));
  return in.take('}') && in.take(']') && typed;
}

// {} or an object of text members the message shows under the same names.
bool meta_texts(Cursor& in, Members& out) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  const std::size_t first = out.size();
  do {
    auto name = in.name();
    if (!name || std::ranges::find(kMetaTexts, *name) == kMetaTexts.end()) return false;
    for (std::size_t k = first; k < out.size(); ++k)
      if (out[k].first == *name) return false;
    auto value = in.string();
    if (!value) return false;
    out.emplace_back(*name, value->raw);
  } while (in.take(','));
  return in.take('}');
}

}  // namespace

std::optional<CopiedMessage> copy_plain_message(std::string_view line,
                                                const std::optional<std::uint64_t>& content_limit) {
  Cursor in(line);
  if (!in.take('{')) return std::nullopt;
  Members members;
  std::optional<Token> id, role, created, text, tool_name;
  // A tool message shows the members of its call block; its text is that block's, or "".
  // The writer puts the role first, so it is known by then; else the line is looked through.
  std::optional<bool> tool_known;
  auto tool = [&] {
    if (!tool_known) tool_known = role ? role->raw == "\"tool\"" : line.find("\"role\":\"tool\"") != std::string_view::npos;
    return *tool_known;
  };
  std::optional<std::string_view> tool_text;
  bool typed = false, has_meta = false, has_blocks = false;
  do {
    auto name = in.name();
    if (!name) return std::nullopt;
    if (*name == "blocks") {
      if (has_blocks) return std::nullopt;
      has_blocks = true;
      if (tool()) {
        if (content_limit || !single_tool_block(in, members, tool_text)) return std::nullopt;
      } else {
        text = single_text_block(in);
        if (!text) return std::nullopt;
      }
      continue;
    }
    if (*name == "meta") {
      if (has_meta || !meta_texts(in, members)) return std::nullopt;
      has_meta = true;
      continue;
    }
    auto value = in.string();
    if (!value) return std::nullopt;
    std::optional<Token>* slot = *name == "id"          ? &id
                                 : *name == "role"      ? &role
                                 : *name == "createdAt" ? &created
                                 : *name == "toolName" && tool() ? &tool_name
                                                               : nullptr;
    if (*name == "type") {
      if (typed || value->raw != "\"message\"") return std::nullopt;
      typed = true;
    } else if (!slot || *slot) {
      return std::nullopt;  // a member the message shows otherwise, or one given twice
    } else {
      *slot = *value;
    }
  } while (in.take(','));
  if (!in.take('}') || !in.done()) return std::nullopt;
  if (!typed || !id || !role || !created || !has_blocks) return std::nullopt;
  if (id->escapes != 0 || (role->raw == "\"tool\"") != tool()) return std::nullopt;
  if (tool()) {
    // A plan or goal submission brings its approvals into the page: the decoder finds them.
    if (tool_name && tool_name->raw.size() >= 2 && tool_name->raw.front() == '"' &&
        is_plan_submission(tool_name->raw.substr(1, tool_name->raw.size() - 2)))
      return std::nullopt;
    members.emplace_back("content", tool_text.value_or("\"\""));
    if (tool_name) members.emplace_back("toolName", tool_name->raw);
  } else {
    if (content_limit && Cursor::chars_of(*text) > *content_limit) return std::nullopt;
    members.emplace_back("content", text->raw);
  }
  members.emplace_back("createdAt", created->raw);
  members.emplace_back("id", id->raw);
  members.emplace_back("role", role->raw);
  std::ranges::sort(members, {}, &Member::first);  // names are unique; the encoder's objects keep their members sorted by name

  CopiedMessage out;
  out.id = id->raw.substr(1, id->raw.size() - 2);
  std::size_t size = 2;
  for (const auto& [name, value] : members) size += name.size() + value.size() + 4;
  out.text.reserve(size);
  out.text += '{';
  for (const auto& [name, value] : members) {
    if (out.text.size() > 1) out.text += ',';
    out.text += '"';
    out.text += name;
    out.text += "\":";
    out.text += value;
  }
  out.text += '}';
  return out;
}

}  // namespace host::sessions
