// Greedy CTC decoding of one utterance into the session's result.
#include <cmath>
#include <string>

#include "blocks/ctc.hpp"
#include "sensevoice/model.hpp"

namespace transcribe::sensevoice {

namespace {

// At most one space goes; a second one would stay in the text.
void drop_leading_blank(std::string& s) {
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
}

// The null test has to come first because the others read the string. The match is exact, so
// "Auto" does not ask for detection.
bool asks_detection(const char* language) {
  return language == nullptr || language[0] == '\0' || std::string(language) == "auto";
}

// The language of a leading "<|xx|>" control piece, when it names one the model tags.
std::string detected_language(const Tokenizer& tok, int32_t first) {
  if (!tok.is_control(first)) return {};
  std::string piece = tok.decode(&first, 1);
  drop_leading_blank(piece);
  // The length test must come first, since size() - 2 would wrap on a one-character piece. Five is
  // both marks plus one character; "<|yue|>" has 7, so 3 are kept from position 2.
  if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) return {};
  const std::string inner = piece.substr(2, piece.size() - 4);
  for (const char* code : {"zh", "en", "yue", "ja", "ko"})
    if (inner == code) return inner;
  return {};
}

}  // namespace

// Appends to s.tokens and s.segments, so old results must be cleared beforehand, as run does with
// reset_results.
void decode_ctc(SenseVoiceSession& s, const SenseVoiceModel& m, const transcribe_run_params* params,
                const float* log_probs, int32_t F, int32_t V, const char* language, int32_t n_samples) {
  const int64_t t0 = ggml_time_us();
  s.ids = ctc::greedy_ids(log_probs, F, V, 0);
  // With no ids, no segment is added and has_result stays as it was.
  if (s.ids.empty()) {
    s.decode_us = ggml_time_us() - t0;
    return;
  }
  const Tokenizer& tok = m.tokenizer_;
  // When the caller names a language, s.language is not touched here.
  if (asks_detection(language)) s.language = detected_language(tok, s.ids.front());
  const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
  std::vector<int32_t> text_ids;
  // Control pieces stay in s.tokens, and so count in n_tokens, even when they are kept out of the
  // text.
  for (int32_t id : s.ids) {
    TokenRecord t;
    t.id = id;
    t.text = tok.decode(&id, 1);
    s.tokens.push_back(std::move(t));
    if (keep_special || !tok.is_control(id)) text_ids.push_back(id);
  }
  std::string text = text_ids.empty() ? std::string() : tok.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
  drop_leading_blank(text);
  SegmentRecord seg;
  seg.text = text;
  // At 16 kHz, 24000 samples end the segment at 1500 ms.
  seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate);
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.push_back(std::move(seg));
  s.full_text = std::move(text);
  s.raw_text = tok.decode(s.ids.data(), static_cast<int32_t>(s.ids.size()));
  s.timestamp_kind = 0;
  s.has_result = true;
  s.decode_us = ggml_time_us() - t0;
}

}  // namespace transcribe::sensevoice
