#include "domain/sessions/line_copy.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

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
  std::uint64_t chars = 0;  // of the text it stands for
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
        ++t.chars;
        ++j;
        continue;
      }
      if ((c & 0xC0) != 0x80) ++t.chars;
    }
    return std::nullopt;
  }

  // A member name written without escapes, and its colon.
  std::optional<std::string_view> name() {
    auto t = string();
    if (!t || t->escapes != 0 || !take(':')) return std::nullopt;
    return t->raw.substr(1, t->raw.size() - 2);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

using Member = std::pair<std::string_view, std::string_view>;  // name, value as written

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

// {} or an object of text members the message shows under the same names.
bool meta_texts(Cursor& in, std::vector<Member>& out) {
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
  std::vector<Member> members;
  members.reserve(8);
  std::optional<Token> id, role, created, text;
  bool typed = false, has_meta = false;
  do {
    auto name = in.name();
    if (!name) return std::nullopt;
    if (*name == "blocks") {
      if (text) return std::nullopt;
      text = single_text_block(in);
      if (!text) return std::nullopt;
      continue;
    }
    if (*name == "meta") {
      if (has_meta || !meta_texts(in, members)) return std::nullopt;
      has_meta = true;
      continue;
    }
    auto value = in.string();
    if (!value) return std::nullopt;
    std::optional<Token>* slot = *name == "id" ? &id : *name == "role" ? &role : *name == "createdAt" ? &created : nullptr;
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
  if (!typed || !id || !role || !created || !text) return std::nullopt;
  if (id->escapes != 0 || role->raw == "\"tool\"") return std::nullopt;
  if (content_limit && text->chars > *content_limit) return std::nullopt;

  members.emplace_back("content", text->raw);
  members.emplace_back("createdAt", created->raw);
  members.emplace_back("id", id->raw);
  members.emplace_back("role", role->raw);
  std::ranges::sort(members);  // the encoder's objects keep their members sorted by name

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
