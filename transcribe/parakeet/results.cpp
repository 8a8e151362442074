/*
 * Groups decoded tokens bottom-up: tokens that survive filtering form words at each word-start
 * mark, and words form segments at sentence ends and long pauses. Records point at one another by
 * index, so the kept ids must stay parallel to the session's token list, and words must be closed
 * before sentences are cut. Lists are appended to, not cleared, and coarse timestamp modes drop
 * tokens and words once the segments exist. Separate helpers pick the language prompt index and
 * expand it into the encoder's one-hot input.
 */
#include "parakeet/results.hpp"

#include <cmath>
#include <cstring>

#include "parakeet/model.hpp"

namespace transcribe::parakeet {

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// "<xx-Yyyy>": two or three lower-case letters, a hyphen, two to four letters.
bool is_locale_tag(const std::string& p) {
  // The shortest match, "<en-US>", is 7 bytes long.
  if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
  size_t i = 1;
  while (i < p.size() && lower(p[i])) ++i;
  // The closing ">" is no letter, so both scans stop there at the latest and p[i] stays in range.
  if (i - 1 < 2 || i - 1 > 3 || p[i] != '-') return false;
  const size_t start = ++i;
  while (i < p.size() && letter(p[i])) ++i;
  const size_t n = i - start;
  // The letters must run right up to the ">": "<en-US1>" stops at index 6 of 8 bytes and is
  // refused.
  return n >= 2 && n <= 4 && i == p.size() - 1;
}

bool starts_word(const std::string& piece) {
  // E2 96 81 is UTF-8 for U+2581, the SentencePiece word-start mark. The casts matter where char
  // is signed, since a negative value would never equal 0xE2.
  return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
         static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

int64_t round_ms(double v) { return static_cast<int64_t>(std::round(v)); }

// "end.", "end?)" and "end!\"" end a sentence.
bool ends_sentence(const std::string& word) {
  // Trailing blanks and then closing marks are skipped: "end?)" steps back from ")" to "?". The
  // scan stops at index 0, so a lone ")" is tested itself and ends nothing.
  size_t n = word.find_last_not_of(" \t\n");
  if (n == std::string::npos) return false;
  while (n > 0 && std::strchr("\"')]", word[n]) != nullptr) --n;
  return std::strchr(".!?", word[n]) != nullptr;
}

}  // namespace

bool breaks_sentence(const std::vector<WordRecord>& words, size_t i) {
  if (i + 1 >= words.size()) return true;
  // The pause runs from this word's end to the next one's start, and exactly 1500 ms already cuts.
  return ends_sentence(words[i].text) || words[i + 1].t0_ms - words[i].t1_ms >= kSentencePauseMs;
}

namespace {

// One segment a sentence: it ends at a word that ends a sentence, and before a pause of
// kSentencePauseMs. Each spans its words and tokens; its text is theirs, spaced as the full text.
void cut_sentences(ParakeetSession& s, const Tokenizer& tok, const std::vector<int32_t>& ids) {
  // Opening word of the current sentence. The last word always breaks, so no words are left over
  // after the loop.
  size_t first = 0;
  for (size_t i = 0; i < s.words.size(); ++i) {
    if (!breaks_sentence(s.words, i)) continue;
    const WordRecord &a = s.words[first], &b = s.words[i];
    SegmentRecord seg;
    seg.t0_ms = a.t0_ms;
    seg.t1_ms = b.t1_ms;
    seg.word_begin = static_cast<int32_t>(first);
    seg.n_words = static_cast<int32_t>(i + 1 - first);
    seg.token_begin = a.token_begin;
    // Words cover adjoining token ranges: from a word at token 4 to one at token 9 with 2 tokens
    // gives 9 + 2 - 4 = 7.
    seg.n_tokens = b.token_begin + b.n_tokens - a.token_begin;
    seg.text = tok.decode(ids.data() + seg.token_begin, seg.n_tokens);
    collapse_spaces(seg.text);
    const auto index = static_cast<int32_t>(s.segments.size());
    for (size_t k = first; k <= i; ++k) s.words[k].segment = index;
    for (int32_t k = 0; k < seg.n_tokens; ++k) s.tokens[static_cast<size_t>(seg.token_begin + k)].segment = index;
    s.segments.push_back(std::move(seg));
    first = i + 1;
  }
}

}  // namespace

// The spelling test also hides locale tags the tokenizer does not class as control tokens.
bool is_hidden_token(const Tokenizer& tok, int32_t id) { return tok.is_control(id) || is_locale_tag(tok.piece(id)); }

// "  a  b " becomes "a b", and a text of nothing but spaces becomes empty. Tabs and line breaks
// are kept.
void collapse_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  const size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) {
    text.clear();
    return;
  }
  const size_t b = out.find_last_not_of(' ');
  text = out.substr(a, b - a + 1);
}

// Returns -1 when no prompt applies. A null or empty language takes the automatic id, or else the
// first listed index; a named one must match a locale exactly, so "en" does not find "en-US".
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language) {
  if (!hp.has_prompt) return -1;
  if (language == nullptr || *language == '\0') {
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices[0];
  }
  for (size_t i = 0; i < hp.prompt_locales.size(); ++i)
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  return -1;
}

// P varies fastest, then T, then B: with P = 128 and T = 10, batch 1, frame 2, id 5 lands at (1 *
// 10 + 2) * 128 + 5 = 1541. Batches beyond the end of ids reuse ids[0].
bool fill_prompt_one_hot(std::vector<float>& out, int32_t P, int32_t T, int32_t B, const std::vector<int32_t>& ids) {
  out.assign(static_cast<size_t>(P) * T * B, 0.0f);
  for (int32_t b = 0; b < B; ++b) {
    const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[b] : (ids.empty() ? -1 : ids[0]);
    if (id < 0 || id >= P) return false;
    for (int32_t t = 0; t < T; ++t) out[(static_cast<size_t>(b) * T + t) * P + id] = 1.0f;
  }
  return true;
}

transcribe_status build_results(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params) {
  const ParakeetHParams& hp = m.hparams;
  const Tokenizer& tok = m.tokenizer_;
  // Milliseconds per encoder frame: subsampling 8 with a hop of 160 at 16000 Hz gives 80, so frame
  // 12 with duration 3 spans 960 to 1200.
  const double f = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  const bool keep_special = params.keep_special_tokens == 1;
  std::vector<int32_t> ids;
  for (const DecodedToken& d : s.decoded) {
    if (!keep_special && is_hidden_token(tok, d.id)) continue;
    TokenRecord r;
    r.id = d.id;
    r.text = tok.decode(&d.id, 1);
    r.p = d.confidence;
    r.t0_ms = round_ms(d.frame * f);
    // Rounding the summed frame position, not the duration, lets adjoining tokens share the same
    // boundary.
    r.t1_ms = round_ms((static_cast<double>(d.frame) + d.duration) * f);
    s.tokens.push_back(std::move(r));
    ids.push_back(d.id);
  }
  // close_word reads tokens[end - 1], so it needs at least one token.
  if (s.tokens.empty()) return TRANSCRIBE_STATUS_OK;

  auto close_word = [&](size_t first, size_t end) {
    WordRecord w;
    w.t0_ms = s.tokens[first].t0_ms;
    w.t1_ms = s.tokens[end - 1].t1_ms;
    w.token_begin = static_cast<int32_t>(first);
    w.n_tokens = static_cast<int32_t>(end - first);
    w.text = tok.decode(ids.data() + first, w.n_tokens);
    if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
    for (size_t i = first; i < end; ++i) s.tokens[i].word = static_cast<int32_t>(s.words.size());
    s.words.push_back(std::move(w));
  };
  size_t first = 0;
  // Token 0 opens the first word whether or not it carries the mark.
  for (size_t i = 1; i < s.tokens.size(); ++i) {
    if (!starts_word(tok.piece(s.tokens[i].id))) continue;
    close_word(first, i);
    first = i;
  }
  close_word(first, s.tokens.size());

  s.full_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  collapse_spaces(s.full_text);
  // The raw text includes hidden tokens and keeps its spacing.
  std::vector<int32_t> all;
  for (const DecodedToken& d : s.decoded) all.push_back(d.id);
  s.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));

  // This has to run before the clearing below, as it reads both words and tokens.
  cut_sentences(s, tok, ids);

  const uint32_t g = params.timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ? static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_TOKEN)
                                                                     : params.timestamps;
  // Words keep their tokens: a word's probability is its tokens'.
  if (g == TRANSCRIBE_TIMESTAMPS_SEGMENT || g == TRANSCRIBE_TIMESTAMPS_NONE) {
    s.tokens.clear();
    s.words.clear();
    for (SegmentRecord& sg : s.segments) {
      // These ranges would otherwise index the lists just emptied; the segment texts remain.
      sg.word_begin = sg.n_words = sg.token_begin = sg.n_tokens = 0;
      if (g == TRANSCRIBE_TIMESTAMPS_NONE) sg.t0_ms = sg.t1_ms = 0;
    }
  }
  s.timestamp_kind = g;
  s.has_result = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
