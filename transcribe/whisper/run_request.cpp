// Reading the request: task, language, timestamps and the run extension.
#include <cmath>
#include <cstring>
#include <random>

#include "whisper/arch.hpp"
#include "whisper/run_state.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

namespace {

// A multilingual prompt names its task; the file lacks the token for it.
transcribe_status missing_task_token(uint32_t task) {
    const bool translate = task == TRANSCRIBE_TASK_TRANSLATE;
    return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
               "whisper run: the multilingual model has no %s token (stt.whisper.%s_token_id), so no prompt can be built",
               translate ? "translate" : "transcribe", translate ? "translate" : "transcribe");
}

}  // namespace

transcribe_status Run::task_and_language(const transcribe_run_params* params) {
    if (params == nullptr) {
        timestamps_ = false;
        if (multilingual_) {
            task_token_ = hp_.transcribe_token_id;
            if (task_token_ < 0) return missing_task_token(TRANSCRIBE_TASK_TRANSCRIBE);
        }
        return TRANSCRIBE_STATUS_OK;
    }
    if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    timestamps_ = params->timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT || params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
    if (multilingual_) {
        task_token_ = params->task == TRANSCRIBE_TASK_TRANSLATE ? hp_.translate_token_id : hp_.transcribe_token_id;
        if (task_token_ < 0) return missing_task_token(params->task);
    } else if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: this model does not support translate (non-multilingual variant)");
    }
    const char* lang = params->language;
    if (lang != nullptr && *lang != '\0') {
        if (!multilingual_) {
            if (std::strcmp(lang, "en") != 0) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                           "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
            }
        } else {
            const auto it = std::find(m_.languages.begin(), m_.languages.end(), std::string(lang));
            const size_t idx = static_cast<size_t>(it - m_.languages.begin());
            if (it == m_.languages.end() || idx >= m_.language_token_ids.size()) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                           "whisper run: language '%s' not in model's language table — cannot build decoder prompt", lang);
            }
            lang_token_ = m_.language_token_ids[idx];
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::setup(const transcribe_run_params* params) {
    s_.reset_results();
    s_.chunk_traces.clear();
    const transcribe_ext_header* hdr = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(hdr, kRunExtKind, sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_STATUS_OK)
        return st;
    transcribe_whisper_run_ext_init(&ext_);
    if (hdr != nullptr) {
        const uint64_t size = ext_.struct_size;
        std::memcpy(&ext_, hdr, sizeof(ext_));
        ext_.struct_size = size;
    }
    uint32_t seed = ext_.seed;
    if (seed == 0) seed = std::random_device("/dev/urandom")();
    gen_.seed(seed);

    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext_.condition_on_prev_tokens) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    }
    if (transcribe_status st = read_prompt(); st != TRANSCRIBE_STATUS_OK) return st;

    const double mi = ext_.max_initial_timestamp;
    max_initial_ = (mi < 0 || !std::isfinite(mi)) ? -1 : static_cast<int32_t>(std::floor(mi / 0.02));
    if (!temperature_schedule(ext_.temperature, ext_.temperature_increment, temps_))
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: temperature_increment %g does not advance temperature %g in single precision",
                   static_cast<double>(ext_.temperature_increment), static_cast<double>(ext_.temperature));
    text_tokens_.clear();
    text_tokens_.reserve(256);
    all_tokens_.clear();
    all_tokens_.reserve(256);
    logits_.assign(static_cast<size_t>(n_vocab_), 0.0f);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
