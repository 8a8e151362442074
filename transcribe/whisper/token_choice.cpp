#include "whisper/token_choice.hpp"

#include "whisper/decode.hpp"

namespace transcribe::whisper {

int32_t choose_token(float* row, const ChoiceRules& rules, const std::vector<int32_t>& tokens, bool first, float T,
                     std::mt19937& gen, std::vector<double>* scratch, float& lp,
                     const std::function<void(ChoiceStage)>& mark) {
    auto done = [&](ChoiceStage stage) {
        if (mark) mark(stage);
    };
    const WhisperHParams& hp = *rules.hp;
    const int32_t V = rules.n_vocab;
    suppress_tokens(row, V, hp.suppress_tokens);
    if (first) suppress_tokens(row, V, hp.begin_suppress_tokens);
    done(ChoiceStage::kSuppress);
    apply_timestamp_rules(row, tokens.data(), tokens.data() + tokens.size(), rules.timestamps, hp.no_timestamps_token_id,
                          rules.ts_begin, V, rules.eot, rules.max_initial);
    done(ChoiceStage::kTimestamps);
    if (T <= 0.0f) {
        const int32_t token = pick_greedy(row, V, lp);
        done(ChoiceStage::kSample);
        return token;
    }
    const int32_t token = sample_token(row, V, gen, scratch, T);
    done(ChoiceStage::kSample);
    // The model's own log-probability of the token, whatever the temperature
    // it was drawn at (the unscaled logits, as OpenAI's and faster-whisper's
    // decoders take it): the tries of a window are judged and compared on it.
    lp = token_logprob(row, V, token, 1.0f);
    done(ChoiceStage::kLogprob);
    return token;
}

}  // namespace transcribe::whisper
