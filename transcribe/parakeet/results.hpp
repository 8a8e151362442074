// Turning decoded tokens into the session's tokens, words, segment and texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parakeet/hparams.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

class ParakeetModel;
struct ParakeetSession;

transcribe_status build_results(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params);
bool is_hidden_token(const Tokenizer& tok, int32_t id);
void collapse_spaces(std::string& text);
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language);
bool fill_prompt_one_hot(std::vector<float>& out, int32_t P, int32_t T, int32_t B, const std::vector<int32_t>& ids);

}  // namespace transcribe::parakeet
