// Turning decoded tokens into the session's tokens, words, segment and texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.hpp"
#include "parakeet/hparams.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

class ParakeetModel;
struct ParakeetSession;

// The result of the decoded tokens: tokens, words, one segment a sentence, the texts.
transcribe_status build_results(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params);

// A segment ends at a word that ends a sentence (".", "!" or "?", before closing quotes and
// brackets) and before a pause this long, as transcribe-cli cuts the segments of every model.
inline constexpr int64_t kSentencePauseMs = 1500;
// Whether word i of `words` is the last of its sentence (the last word always is).
bool breaks_sentence(const std::vector<WordRecord>& words, size_t i);
bool is_hidden_token(const Tokenizer& tok, int32_t id);
void collapse_spaces(std::string& text);
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language);
bool fill_prompt_one_hot(std::vector<float>& out, int32_t P, int32_t T, int32_t B, const std::vector<int32_t>& ids);

}  // namespace transcribe::parakeet
