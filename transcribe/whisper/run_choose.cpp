// The single run's token choice: the shared rules, timed per stage.
#include "whisper/run_state.hpp"
#include "whisper/token_choice.hpp"

namespace transcribe::whisper {

// Gathers the run's settings into ChoiceRules and leaves the choice itself to choose_token, which
// reports each finished stage through the callback. The prompt_pass flag affects just which timing
// counters are charged, not the token. A caller may give its own row of logits; with null the
// shared logits_ buffer is used, which must then hold the wanted row.
transcribe_status Run::choose(float T, const Attempt& a, bool first, int32_t& token, float& lp, bool prompt_pass,
                              float* row) {
    RunPerf& p = s_.perf;
    Timer t;
    const ChoiceRules rules{&hp_, timestamps_, ts_begin_, n_vocab_, eot_, max_initial_};
    float* logits = row != nullptr ? row : logits_.data();
    token = choose_token(logits, rules, a.tokens, first, T, gen_, &s_.sample_probs, lp, [&](ChoiceStage stage) {
        switch (stage) {
            case ChoiceStage::kSuppress: t.add(prompt_pass ? p.prompt_suppress : p.step_suppress); break;
            case ChoiceStage::kTimestamps: t.add(prompt_pass ? p.prompt_ts : p.step_ts); break;
            case ChoiceStage::kSample: t.add(prompt_pass ? p.prompt_sample : p.step_sample); break;
            case ChoiceStage::kLogprob: t.add(prompt_pass ? p.prompt_logprob : p.step_logprob); break;
        }
    });
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
