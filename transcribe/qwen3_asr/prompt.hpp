// The chat prompt around the audio rows, the language hint, the text rules
// of an answer and the pieces both runs share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/encdec.hpp"
#include "core/session.hpp"
#include "qwen3_asr/model.hpp"

namespace transcribe::qwen3_asr {

// The canonical name of a language code, or null.
const char* language_name(const std::string& code);
// The code of a canonical name, or null.
const char* language_code(const std::string& name);

transcribe_status build_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);
void build_prompt(const audio_lm::HParams& hp, const ChatIds& chat, int32_t n_audio, const std::vector<int32_t>* suffix,
                  std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions);

// Raw text, full text (after the first "<asr_text>") and, without a hint,
// the language the answer names before the marker.
struct Answer {
  std::string raw, full, language;
};
Answer parse_answer(const std::string& raw, bool hinted);

// The transcript of generated tokens (one trailing end token dropped) as a result.
void make_utterance_result(UtteranceResult& r, const QwenAsrModel& m, std::vector<int32_t> generated, bool hinted,
                           int32_t n_samples);

// Frees the session's graph context and makes one of `mib` MiB; 4 when it cannot.
transcribe_status reset_graph_ctx(encdec::GraphCtx& ctx, int32_t mib);
// The scheduler over this session's own backends, made on first use; threads set per call.
transcribe_status ensure_sched(QwenAsrSession& s, const QwenAsrModel& m);
void set_threads(QwenAsrSession& s, const QwenAsrModel& m);

}  // namespace transcribe::qwen3_asr
