// The choice of one token from a logits row under Whisper's rules, for the
// single run and the batch run alike: suppression, the timestamp rules, then
// the greedy pick or a sample at temperature T, with its log-probability.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "whisper/types.hpp"

namespace transcribe::whisper {

struct ChoiceRules {
    const WhisperHParams* hp = nullptr;  // suppress lists and the no-timestamps token
    bool timestamps = false;
    int32_t ts_begin = 0;
    int32_t n_vocab = 0;
    int32_t eot = 0;
    int32_t max_initial = -1;
};

// The stages a caller may time.
enum class ChoiceStage { kSuppress, kTimestamps, kSample, kLogprob };

// Changes `row` in place. `tokens` are the attempt's tokens so far; `first`
// marks the choice right after the prompt. `mark` runs after each stage.
int32_t choose_token(float* row, const ChoiceRules& rules, const std::vector<int32_t>& tokens, bool first, float T,
                     std::mt19937& gen, std::vector<double>* scratch, float& lp,
                     const std::function<void(ChoiceStage)>& mark = {});

}  // namespace transcribe::whisper
