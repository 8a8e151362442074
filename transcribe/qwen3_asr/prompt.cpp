/*
 * Turns a clip's row count and an optional language into prompt tokens, and turns the generated
 * tokens back into a result. A language code becomes a forced start of the answer through
 * build_language_hint, which build_prompt appends after the opened assistant turn. The same marker
 * that closes the hint is what parse_answer later splits on, so both directions depend on one
 * spelling. Whether a hint was given must be passed on to the parser, because it decides if the
 * answer is searched for a language. The rest is thin glue to the shared decoder and scheduler,
 * with the messages the decoder reports.
 */
#include "qwen3_asr/prompt.hpp"

#include <cstring>
#include <utility>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/lm_family.hpp"
#include "core/log.hpp"

namespace transcribe::qwen3_asr {

namespace {

// Read in both directions, so codes and names must each stay unique: the first match wins. The
// names are also prompt text, and changing a spelling changes what the model is given and which
// answers are recognised.
constexpr std::pair<const char*, const char*> kLanguages[] = {
    {"zh", "Chinese"},    {"en", "English"},  {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},  {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},  {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},    {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},  {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},    {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

constexpr const char* kMarker = "<asr_text>";

}  // namespace

// The match is exact and case-sensitive: "en" gives "English", while "EN" and "en-US" give null.
const char* language_name(const std::string& code) {
  for (const auto& [c, n] : kLanguages)
    if (code == c) return n;
  return nullptr;
}

const char* language_code(const std::string& name) {
  for (const auto& [c, n] : kLanguages)
    if (name == n) return c;
  return nullptr;
}

// Renders "en" as the tokens of "language English" followed by the marker's id. The output is
// cleared first, so a refusal before the encoding step leaves it empty and no old hint survives.
transcribe_status build_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || *code == '\0') return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const char* name = language_name(code);
  if (name == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.can_encode()) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Looked up as one vocabulary entry and appended by id, so it does not depend on how the encoder
  // would split the text "<asr_text>".
  const int32_t marker = tok.token_id(kMarker);
  if (marker < 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (transcribe_status st = tok.encode(std::string("language ") + name, out); st != TRANSCRIBE_STATUS_OK) return st;
  out.push_back(marker);
  return TRANSCRIBE_STATUS_OK;
}

// Lays out an empty system turn, a user turn holding just the audio, and an opened assistant turn.
// Nine tokens come before the audio and six after it: with n_audio = 3 the positions are 9, 10 and
// 11 and the length is 18 without a suffix. tokens is overwritten, but audio_positions is appended
// to, so the caller must pass it empty.
void build_prompt(const audio_lm::HParams& hp, const ChatIds& chat, int32_t n_audio, const std::vector<int32_t>* suffix,
                  std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions) {
  tokens = {chat[kImStart], chat[kSystem], chat[kNewline], chat[kImEnd], chat[kNewline],
            chat[kImStart], chat[kUser],   chat[kNewline], hp.audio_start_token_id};
  for (int32_t i = 0; i < n_audio; ++i) {
    // The size before the push is the index the placeholder is about to take; swapping the two
    // lines would shift the positions by one.
    audio_positions.push_back(static_cast<int64_t>(tokens.size()));
    tokens.push_back(hp.audio_token_id);
  }
  tokens.insert(tokens.end(), {hp.audio_end_token_id, chat[kImEnd], chat[kNewline], chat[kImStart], chat[kAssistant],
                               chat[kNewline]});
  // Placed after the assistant header, so the model carries on from the hint as if it had written
  // it itself.
  if (suffix != nullptr) tokens.insert(tokens.end(), suffix->begin(), suffix->end());
}

// Splits at the first marker. For "language English<asr_text>hello" the marker is at 16, the text
// starts at 26, and the name is the 16 − 0 − 9 = 7 characters from index 9, which gives "en".
// Without a marker the whole answer is the transcript and the language stays empty.
Answer parse_answer(const std::string& raw, bool hinted) {
  Answer a{raw, raw, {}};
  const size_t marker = raw.find(kMarker);
  if (marker == std::string::npos) return a;
  a.full = raw.substr(marker + std::strlen(kMarker));
  if (hinted) return a;
  const size_t lang = raw.find("language ");
  // A "language " after the marker belongs to the transcript and is ignored. One that starts
  // before it also ends before it, as the phrase contains no "<", so the length computed below
  // cannot go under zero.
  if (lang == std::string::npos || lang >= marker) return a;
  std::string name = raw.substr(lang + 9, marker - lang - 9);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
  // A name outside the table leaves the language empty and does not fail the answer.
  if (const char* code = language_code(name); code != nullptr) a.language = code;
  return a;
}

void make_utterance_result(UtteranceResult& r, const QwenAsrModel& m, std::vector<int32_t> generated, bool hinted,
                           int32_t n_samples) {
  r = UtteranceResult{};
  Answer a = parse_answer(answer_text(m.tokenizer_, m.hparams.eos_id, std::move(generated)), hinted);
  r.raw_text = std::move(a.raw);
  r.full_text = std::move(a.full);
  r.language = std::move(a.language);
  r.timestamp_kind = 0;
  r.has_result = true;
  r.status = 0;
  SegmentRecord seg;
  seg.text = r.full_text;
  // Widened before multiplying: in 32 bits the product would overflow from 2147484 samples on, a
  // little over two minutes at 16000 Hz. 40000 samples at that rate give 2500 ms. The single
  // segment spans the whole clip, since the answer carries no times.
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.hparams.frontend.sample_rate;
  r.segments.push_back(std::move(seg));
}

// Widened first as well; in 32 bits 4096 MiB would wrap to zero bytes.
transcribe_status reset_graph_ctx(encdec::GraphCtx& ctx, int32_t mib) {
  return encdec::reset_graph_ctx(ctx, static_cast<size_t>(mib) * 1048576u) ? TRANSCRIBE_STATUS_OK
                                                                               : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status ensure_sched(QwenAsrSession& s, const QwenAsrModel& m) {
  return causal_lm::ensure_scheduler(s, m, "qwen3_asr");
}

void set_threads(QwenAsrSession& s, const QwenAsrModel&) {
  backend::set_sched_threads(s.sched, s.n_threads);
}

LmSession lm_session(QwenAsrSession& s) {
  return audio_lm::lm_session_of(s);
}

LmModel lm_model(const QwenAsrModel& m) {
  return LmModel{m.weights, m.hparams, m.backend_selection.primary};
}

// Printf-style lines: an edit must keep the conversions in number, order and type, because the
// arguments are matched to them by position.
const LmWording kLmWording{
    .too_long = "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
    .kv_alloc = "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_ctx = nullptr,
    .prefill_alloc = "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)",
    .step_ctx = "qwen3_asr step: compute context allocation failed — out of memory.",
    .step_alloc = "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "qwen3_asr step: graph compute failed (%d)",
    .truncated = "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .batch_too_long = "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                      "%d-token context. See transcribe_capabilities.max_audio_ms.",
    .batch_kv_alloc = "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                      "memory. Lower transcribe_session_params.n_ctx or the batch size.",
};

}  // namespace transcribe::qwen3_asr
