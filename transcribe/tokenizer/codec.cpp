// Tokenizer encode (pre-tokenize, byte-pair merge, byte fallback) and decode.
#include <algorithm>

#include "core/log.hpp"
#include "tokenizer/tokenizer.hpp"
#include "tokenizer/unicode.hpp"

namespace transcribe {
namespace {

// Must be the same byte that load puts between the two halves of a merge_ranks key, or no pair is
// ever found. It also keeps "a" + "bc" apart from "ab" + "c".
constexpr char kMergeSeparator = '\x1F';

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "<0xNN>" stands for the byte NN; -1 for any other piece.
int byte_piece(const std::string& p) {
  if (p.size() != 6 || p[0] != '<' || p[1] != '0' || p[2] != 'x' || p[5] != '>') return -1;
  int hi = hex_digit(p[3]);
  int lo = hex_digit(p[4]);
  // "<0x0A>" gives 0 * 16 + 10 = 10. A digit outside 0-9, A-F and a-f makes hex_digit return -1,
  // and the piece is then treated as ordinary text.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

void append_sentencepiece(const std::string& p, std::string& out) {
  if (int b = byte_piece(p); b >= 0) {
    out.push_back(static_cast<char>(b));
    return;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    // These three bytes are U+2581 in UTF-8. The loop's own ++i steps over the third, so only two
    // are added here.
    if (i + 2 < p.size() && p[i] == '\xE2' && p[i + 1] == '\x96' && p[i + 2] == '\x81') {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
}

// Reverses the spelling done by pretokenize_byte_level: each character of the piece becomes one
// byte. A character outside the alphabet is copied unchanged.
void append_byte_level(const std::string& p, std::string& out) {
  size_t i = 0;
  while (i < p.size()) {
    // The clamp keeps the view inside the piece when its last character is cut short.
    size_t len = std::min<size_t>(unicode::utf8_len(static_cast<uint8_t>(p[i])), p.size() - i);
    std::string_view ch(p.data() + i, len);
    int b = unicode::unicode_to_byte(ch);
    if (b >= 0)
      out.push_back(static_cast<char>(b));
    else
      out.append(ch);
    i += len;
  }
}

}  // namespace

// Joins the pieces without checking the result as UTF-8, since one character's bytes may be spread
// over several ids. Decoding only some of the ids can therefore end in the middle of a character.
std::string Tokenizer::decode(const int32_t* ids, int32_t n) const {
  std::string out;
  if (!ids || n < 1) return out;
  for (int32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    // Ids outside the vocabulary add nothing and do not stop the loop. That includes ids known
    // only through add_special_token.
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
    const std::string& p = pieces[static_cast<size_t>(id)];
    switch (kind) {
      case Kind::RawBytes: out += p; break;
      case Kind::SentencePiece: append_sentencepiece(p, out); break;
      case Kind::ByteLevelBpe: append_byte_level(p, out); break;
    }
  }
  return out;
}

// The standard heap functions keep the greatest element in front, so this returns true when a must
// wait for b, the reverse of a plain less-than.
bool Tokenizer::BigramOrder::operator()(const Bigram& a, const Bigram& b) const {
  // The queue's top is the lowest rank, then the leftmost pair.
  if (a.rank != b.rank) return a.rank > b.rank;
  return a.left > b.left;
}

// Queues the pair only if the model has a merge for it. A side of -1 means there is no neighbour,
// so callers can pass prev and next links without testing them.
void Tokenizer::add_bigram(const std::string& word, const std::vector<Symbol>& syms, int left, int right,
                           BigramQueue& queue) const {
  if (left == -1 || right == -1) return;
  const Symbol& l = syms[static_cast<size_t>(left)];
  const Symbol& r = syms[static_cast<size_t>(right)];
  std::string key = word.substr(l.offset, l.len);
  key += kMergeSeparator;
  key.append(word, r.offset, r.len);
  auto it = merge_ranks.find(key);
  if (it == merge_ranks.end()) return;
  // Text and length record the pair as it is now. encode_word compares them with the symbols
  // later, because queued entries are not removed when a symbol changes.
  queue.push_back(Bigram{left, right, word.substr(l.offset, l.len + r.len), it->second, l.len + r.len});
  std::push_heap(queue.begin(), queue.end(), BigramOrder{});
}

// pop_heap moves the best entry to the back, where it can be moved out. The queue must not be
// empty.
Tokenizer::Bigram Tokenizer::pop_bigram(BigramQueue& queue) {
  std::pop_heap(queue.begin(), queue.end(), BigramOrder{});
  Bigram top = std::move(queue.back());
  queue.pop_back();
  return top;
}

// Appends the ids of one word. Symbols form a linked list over the word, and the lowest-ranked
// neighbouring pair is merged until none is left. With merges "l o" (rank 0) and "lo w" (rank 1),
// "low" starts as l, o, w; the first merge makes "lo", which queues "lo" + "w", and the second
// leaves "low".
transcribe_status Tokenizer::encode_word(const std::string& word, std::vector<int32_t>& out) const {
  std::vector<Symbol> syms;
  for (size_t i = 0; i < word.size();) {
    size_t len = 1;
    // Byte-level words spell a byte as one character of one or two UTF-8 bytes, so a symbol must
    // cover the whole character. Other kinds start from single bytes.
    if (kind == Kind::ByteLevelBpe)
      len = std::min<size_t>(unicode::utf8_len(static_cast<uint8_t>(word[i])), word.size() - i);
    int idx = static_cast<int>(syms.size());
    syms.push_back(Symbol{i, len, idx - 1, idx + 1});
    i += len;
  }
  if (syms.empty()) return TRANSCRIBE_STATUS_OK;
  syms.back().next = -1;

  BigramQueue queue;
  for (size_t i = 1; i < syms.size(); ++i) add_bigram(word, syms, static_cast<int>(i - 1), static_cast<int>(i), queue);
  while (!queue.empty()) {
    Bigram b = pop_bigram(queue);
    Symbol& l = syms[static_cast<size_t>(b.left)];
    Symbol& r = syms[static_cast<size_t>(b.right)];
    // Stale candidates: one side was merged away or grew since it was queued.
    if (l.len == 0 || r.len == 0 || l.len + r.len != b.len || word.compare(l.offset, b.len, b.text) != 0) continue;
    // The left symbol absorbs the right one. Length 0 marks the right one as gone, which is how
    // queued pairs that still name it are recognised.
    l.len += r.len;
    r.len = 0;
    l.next = r.next;
    // Without this back link, the following symbol would later be paired with the absorbed one.
    if (r.next != -1) syms[static_cast<size_t>(r.next)].prev = b.left;
    // Only the two pairs touching the grown symbol are new; the others are already queued.
    add_bigram(word, syms, l.prev, b.left, queue);
    add_bigram(word, syms, b.left, l.next, queue);
  }

  // Symbol 0 is always the head of the list, since only the right side of a merge is absorbed.
  for (int i = 0; i != -1; i = syms[static_cast<size_t>(i)].next) {
    const Symbol& s = syms[static_cast<size_t>(i)];
    if (s.len == 0) continue;
    std::string text = word.substr(s.offset, s.len);
    if (auto it = piece_to_id.find(text); it != piece_to_id.end()) {
      out.push_back(it->second);
      continue;
    }
    // A merged text may have no id of its own. It is then spelled out in the same units the word
    // started from, and a unit missing from the vocabulary fails the call.
    for (size_t j = 0; j < text.size();) {
      size_t len = 1;
      if (kind == Kind::ByteLevelBpe)
        len = std::min<size_t>(unicode::utf8_len(static_cast<uint8_t>(text[j])), text.size() - j);
      std::string part = text.substr(j, len);
      auto it = piece_to_id.find(part);
      if (it == piece_to_id.end()) {
        if (kind == Kind::ByteLevelBpe)
          log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                     part.c_str());
        else
          log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                     static_cast<unsigned>(static_cast<uint8_t>(part[0])));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
      out.push_back(it->second);
      j += len;
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

// Clears out first, then appends word by word. After an error, out may still hold the ids of
// earlier words.
transcribe_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& out) const {
  out.clear();
  std::vector<std::string> words;
  if (kind == Kind::RawBytes) {
    if (pieces.empty()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (text.empty()) return TRANSCRIBE_STATUS_OK;
    if (!pre.empty() && pre != "gpt2") {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                 pre.c_str());
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    words = unicode::pretokenize_gpt2_raw(text);
  } else {
    if (model != "gpt2") return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    // Tested before the empty-text return, so a missing merge list is reported even when there is
    // nothing to encode.
    if (merge_ranks.empty()) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return TRANSCRIBE_STATUS_OK;
    unicode::PreRules rules = unicode::PreRules::Qwen2;
    if (pre == "gpt2") {
      rules = unicode::PreRules::Gpt2;
    } else if (pre == "granite") {
      rules = unicode::PreRules::Granite;
    } else if (!pre.empty() && pre != "qwen2") {
      log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                 pre.c_str());
    }
    words = unicode::pretokenize_byte_level(text, rules);
  }

  out.reserve(words.size() * 2);
  for (const std::string& w : words) {
    if (transcribe_status st = encode_word(w, out); st != TRANSCRIBE_STATUS_OK) return st;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
