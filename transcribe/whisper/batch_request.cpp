// Reading a batch request: what the single run would refuse or the batched
// path cannot take sends the whole batch to the single run.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "whisper/batch_run.hpp"
#include "whisper/caller_prompt.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

bool BatchRun::prepare(const transcribe_run_params* params) {
    p_.V = hp_.dec_vocab_size;
    n_text_ctx_ = hp_.dec_max_target_positions;
    n_mels_ = hp_.enc_num_mel_bins;
    win_samples_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
    p_.win_frames = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
    p_.eot = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
    p_.ts_begin = hp_.no_timestamps_token_id + 1;
    p_.no_speech = hp_.no_timestamps_token_id - 1;
    multilingual_ = m_.capabilities.lang_detect;
    const uint32_t task = params != nullptr ? params->task : static_cast<uint32_t>(TRANSCRIBE_TASK_TRANSCRIBE);

    // Anything unusual goes to the single run, which reports it properly.
    if (multilingual_) {
        task_token_ = task == TRANSCRIBE_TASK_TRANSLATE ? hp_.translate_token_id : hp_.transcribe_token_id;
        if (task_token_ < 0) return false;
    } else if (task == TRANSCRIBE_TASK_TRANSLATE) {
        return false;
    }
    const char* lang = params != nullptr ? params->language : nullptr;
    if (lang != nullptr && *lang != '\0') {
        if (!multilingual_) {
            if (std::strcmp(lang, "en") != 0) return false;
        } else {
            const auto it = std::find(m_.languages.begin(), m_.languages.end(), std::string(lang));
            const size_t idx = static_cast<size_t>(it - m_.languages.begin());
            if (it == m_.languages.end() || idx >= m_.language_token_ids.size() || m_.language_token_ids[idx] < 0)
                return false;
            lang_token_ = m_.language_token_ids[idx];
        }
    }

    const int32_t P = previous_text_token(hp_, tok_);
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens != 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    if ((has_tokens || has_text) && P < 0) return false;
    const int32_t C = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;
    std::vector<int32_t> prompt;
    // A prompt the single run refuses is the single run's to report.
    if (read_caller_prompt(ext_, tok_, P, p_.eot, C, prompt).kind != PromptFault::kNone) return false;
    if (!prompt.empty()) {
        prompt_prefix_.push_back(P);
        prompt_prefix_.insert(prompt_prefix_.end(), prompt.begin(), prompt.end());
    }
    p_.prompt_len = static_cast<int32_t>(prompt_prefix_.size());
    p_.prefix_len = p_.prompt_len + 1 + (multilingual_ ? 2 : 0) + (p_.want_ts ? 0 : 1);
    p_.cap = 256;
    while (p_.cap < p_.prefix_len + 256) p_.cap *= 2;
    p_.cap = std::min(p_.cap, n_text_ctx_);
    // Every prefix position is written into the cache; a longer one is the single run's to refuse.
    if (p_.prefix_len >= p_.cap) return false;

    // A list that never ends is the single run's to refuse.
    if (!temperature_schedule(ext_.temperature, ext_.temperature_increment, p_.temps)) return false;
    const double mi = ext_.max_initial_timestamp;
    p_.max_initial = (mi < 0 || !std::isfinite(mi)) ? -1 : static_cast<int32_t>(std::floor(mi / 0.02));
    return true;
}

}  // namespace transcribe::whisper
