// The choice of one token from the logits row under Whisper's rules.
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

transcribe_status Run::choose(float T, const Attempt& a, bool first, int32_t& token, float& lp, bool prompt_pass) {
    RunPerf& p = s_.perf;
    Timer t;
    float* l = logits_.data();
    suppress_tokens(l, n_vocab_, hp_.suppress_tokens);
    if (first) suppress_tokens(l, n_vocab_, hp_.begin_suppress_tokens);
    t.add(prompt_pass ? p.prompt_suppress : p.step_suppress);
    apply_timestamp_rules(l, a.tokens.data(), a.tokens.data() + a.tokens.size(), timestamps_, hp_.no_timestamps_token_id,
                          ts_begin_, n_vocab_, eot_, max_initial_);
    t.add(prompt_pass ? p.prompt_ts : p.step_ts);
    if (T <= 0.0f) {
        token = pick_greedy(l, n_vocab_, lp);
        t.add(prompt_pass ? p.prompt_sample : p.step_sample);
    } else {
        token = sample_token(l, n_vocab_, gen_, &s_.sample_probs, T);
        t.add(prompt_pass ? p.prompt_sample : p.step_sample);
        lp = token_logprob(l, n_vocab_, token, T);
        t.add(prompt_pass ? p.prompt_logprob : p.step_logprob);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
