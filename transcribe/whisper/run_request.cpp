// The request of a single run: the log-mel features of the whole input; the
// task, language, timestamps and run extension; the caller's prompt and each
// window's decoder prefix.
#include <cmath>
#include <cstring>
#include <random>

#include "whisper/arch.hpp"
#include "whisper/caller_prompt.hpp"
#include "whisper/run_state.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

namespace {

// A multilingual prompt names its task; the file lacks the token for it.
transcribe_status missing_task_token(uint32_t task) {
    // Any task other than translate is reported as transcribe, matching how task_and_language
    // picks the token.
    const bool translate = task == TRANSCRIBE_TASK_TRANSLATE;
    return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
               "whisper run: the multilingual model has no %s token (stt.whisper.%s_token_id), so no prompt can be built",
               translate ? "translate" : "transcribe", translate ? "translate" : "transcribe");
}

}  // namespace

// The log-mel features of the whole input, frame-major, kept in the session.
transcribe_status Run::mel_features(const float* pcm, int32_t n_samples) {
    const int64_t t_mel = ggml_time_us();
    if (!m_.frontend) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    // Input of up to one window, including exactly one, is padded with zeros to the full window;
    // longer input goes to the frontend as it is, without a copy.
    const bool short_form = n_samples <= win_samples_;
    std::vector<float> padded;
    const float* input = pcm;
    size_t n_in = static_cast<size_t>(n_samples);
    if (short_form) {
        padded.assign(static_cast<size_t>(win_samples_), 0.0f);
        // padded is declared outside this block because input points into it until compute has
        // returned.
        std::copy_n(pcm, n_samples, padded.begin());
        input = padded.data();
        n_in = padded.size();
    }
    std::vector<float> out;
    int32_t bands = 0, frames = 0;
    const transcribe_status st = m_.frontend->compute(input, n_in, out, bands, frames, s_.n_threads);
    if (st != TRANSCRIBE_STATUS_OK) return err(st, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
    // The band count must agree with the model, since run_encoder sizes its upload by it.
    if (bands != n_mels_) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: mel n_mels %d != expected %d", bands, n_mels_);
    // Padded input always has the same length, so any other frame count means that the frontend
    // and the window settings disagree.
    if (short_form && frames != win_frames_) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames,
                   win_frames_);
    }
    // The frontend delivers band after band; this turns it into frame after frame, so that
    // consecutive frames form one contiguous block for the encoder. With 80 bands and 3000 frames,
    // band 2 of frame 5 moves from index 6005 to 402.
    s_.mel.assign(static_cast<size_t>(frames) * bands, 0.0f);
    for (int32_t b = 0; b < bands; ++b)
        for (int32_t f = 0; f < frames; ++f) s_.mel[static_cast<size_t>(f) * bands + b] = out[static_cast<size_t>(b) * frames + f];
    s_.mel_us = ggml_time_us() - t_mel;
    n_frames_ = frames;
    return frames < 1 ? TRANSCRIBE_STATUS_GGUF_LOAD_ERROR : TRANSCRIBE_STATUS_OK;
}

// Turns the caller's parameters into timestamps_, task_token_ and lang_token_, which window_prefix
// later places in the prompt. Requests the model cannot serve are refused here, before any graph
// is run.
transcribe_status Run::task_and_language(const transcribe_run_params* params) {
    if (params == nullptr) {
        // Null parameters mean transcribing without timestamps. This differs from a parameter
        // struct set to TRANSCRIBE_TIMESTAMPS_DEFAULT, which turns them on.
        timestamps_ = false;
        if (multilingual_) {
            task_token_ = hp_.transcribe_token_id;
            if (task_token_ < 0) return missing_task_token(TRANSCRIBE_TASK_TRANSCRIBE);
        }
        return TRANSCRIBE_STATUS_OK;
    }
    if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    // Any remaining value turns timestamps off, and window_prefix then appends the no-timestamps
    // token.
    timestamps_ = params->timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT || params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
    if (multilingual_) {
        task_token_ = params->task == TRANSCRIBE_TASK_TRANSLATE ? hp_.translate_token_id : hp_.transcribe_token_id;
        // A negative id marks a token the model does not have; it must not get into the prompt.
        if (task_token_ < 0) return missing_task_token(params->task);
    } else if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: this model does not support translate (non-multilingual variant)");
    }
    const char* lang = params->language;
    // With a null or empty language lang_token_ is not touched here; detect_language is the method
    // that can fill it from the audio.
    if (lang != nullptr && *lang != '\0') {
        if (!multilingual_) {
            // "en" is accepted but sets no token, because the prompt of such a model carries
            // neither language nor task.
            if (std::strcmp(lang, "en") != 0) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                           "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
            }
        } else {
            // The name must match an entry exactly, including case.
            const auto it = std::find(m_.languages.begin(), m_.languages.end(), std::string(lang));
            const size_t idx = static_cast<size_t>(it - m_.languages.begin());
            // The second test covers a language table longer than its list of token ids, where the
            // name is known but has no token to go with it.
            if (it == m_.languages.end() || idx >= m_.language_token_ids.size()) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                           "whisper run: language '%s' not in model's language table — cannot build decoder prompt", lang);
            }
            lang_token_ = m_.language_token_ids[idx];
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Prepares the run's state from the caller's parameters. The order matters: the extension is
// checked, then copied into ext_, and only then read by the prompt, timestamp and temperature
// steps. params may be null, in which case the extension's defaults apply.
transcribe_status Run::setup(const transcribe_run_params* params) {
    s_.reset_results();
    s_.chunk_traces.clear();
    const transcribe_ext_header* hdr = params != nullptr ? params->ext : nullptr;
    // Has to pass before the copy below, which reads sizeof(ext_) bytes starting at hdr.
    if (transcribe_status st = transcribe_ext_check(hdr, kRunExtKind, sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_STATUS_OK)
        return st;
    transcribe_whisper_run_ext_init(&ext_);
    if (hdr != nullptr) {
        // The copy overwrites the whole struct, header included, so the size set by the init call
        // is saved and put back.
        const uint64_t size = ext_.struct_size;
        std::memcpy(&ext_, hdr, sizeof(ext_));
        ext_.struct_size = size;
    }
    // Only a caller's explicit 0 asks for a new sample each run (transcribe-cli's --seed 0).
    uint32_t seed = ext_.seed;
    if (seed == 0) seed = std::random_device("/dev/urandom")();
    // Seeded once per run. Attempts and windows draw from one continuing sequence, so a fixed
    // non-zero seed makes the whole run's draws repeatable, not each attempt's on its own.
    gen_.seed(seed);

    // The prompt is repeated in front of the history, and history is used only when conditioning
    // is on, so this combination is refused early.
    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext_.condition_on_prev_tokens) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    }
    if (transcribe_status st = read_prompt(); st != TRANSCRIBE_STATUS_OK) return st;

    const double mi = ext_.max_initial_timestamp;
    // Converts the limit to whole steps of 0.02, rounding down: 1.0 gives 50 and 0.25 gives 12. A
    // negative, infinite or NaN value becomes -1, while 0 stays 0 and is a real limit.
    max_initial_ = (mi < 0 || !std::isfinite(mi)) ? -1 : static_cast<int32_t>(std::floor(mi / 0.02));
    // A tiny increment can vanish in float: 0.5 plus 1e-9 is 0.5 again, so stepping through such a
    // schedule would never get anywhere.
    if (!temperature_schedule(ext_.temperature, ext_.temperature_increment, temps_))
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: temperature_increment %g does not advance temperature %g in single precision",
                   static_cast<double>(ext_.temperature_increment), static_cast<double>(ext_.temperature));
    text_tokens_.clear();
    text_tokens_.reserve(256);
    all_tokens_.clear();
    all_tokens_.reserve(256);
    // Sized once to a full vocabulary row. The decoder passes copy rows straight into it without
    // resizing, so this must happen before the first of them.
    logits_.assign(static_cast<size_t>(n_vocab_), 0.0f);
    return TRANSCRIBE_STATUS_OK;
}

// The caller's prompt (token ids or text), cut to the prompt cap, and the
// conditioning history it starts.
transcribe_status Run::read_prompt() {
    // Looked up before anything else because the checks, the prompt reader and window_prefix all
    // depend on it; a negative value means the model lacks it.
    P_ = previous_text_token(hp_, tok_);
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens > 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    if (P_ < 0 && (has_tokens || has_text || ext_.condition_on_prev_tokens)) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    }
    C_ = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;

    // Emptied first, so a run without a prompt does not inherit tokens from before.
    prompt_.clear();
    const PromptFault f = read_caller_prompt(ext_, tok_, P_, eot_, C_, prompt_);
    switch (f.kind) {
        case PromptFault::kNone:
            break;
        case PromptFault::kStartsWithPrevious:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See transcribe_whisper_run_ext docs.",
                       f.id);
        // The message gives the index and the value, so a caller can find the bad entry in a long
        // token array.
        case PromptFault::kIdOutOfRange:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prompt_tokens[%llu]=%d is outside [0, %d)",
                       static_cast<unsigned long long>(f.index), f.id, eot_);
        case PromptFault::kSpecialPiece:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", f.piece.c_str(),
                       f.id);
        case PromptFault::kEncodeFailed:
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        case PromptFault::kSpecialId:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: initial_prompt contains disallowed special token id %d", f.id);
    }
    history_.clear();
    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !prompt_.empty()) history_.push_back(prompt_);
    conditioning_ = ext_.condition_on_prev_tokens;
    return TRANSCRIBE_STATUS_OK;
}

// The decoder prefix of the window: earlier text (or the caller's prompt)
// behind the previous-text token, then the start, language, task and
// no-timestamps tokens.
transcribe_status Run::window_prefix() {
    // Prefix: earlier text (or the caller's prompt) behind the previous-text token.
    std::vector<int32_t> prefix;
    if (conditioning_ && P_ >= 0 && !history_.empty()) {
        prefix.push_back(P_);
        // The caller's prompt goes ahead of the history and is not counted in the history's cap;
        // the length check at the end covers the sum of both.
        if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS) prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
        std::vector<int32_t> hist;
        for (const auto& slice : history_) {
            size_t len = slice.size();
            // Needs at least 3 tokens, so a slice made of only two timestamps is kept whole.
            if (len >= 3 && slice[len - 2] >= ts_begin_ && slice[len - 2] < n_vocab_) len -= 1;
            hist.insert(hist.end(), slice.begin(), slice.begin() + static_cast<ptrdiff_t>(len));
        }
        // std::max keeps a negative cap from turning into a huge size_t, which would let the
        // entire history through.
        const size_t keep = std::min(hist.size(), static_cast<size_t>(std::max(C_, 0)));
        prefix.insert(prefix.end(), hist.end() - static_cast<ptrdiff_t>(keep), hist.end());
    } else if (P_ >= 0 && !prompt_.empty() &&
               (first_window_ || ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)) {
        prefix.push_back(P_);
        prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
    }
    n_prefix_ = static_cast<int32_t>(prefix.size());
    full_prompt_ = prefix;
    full_prompt_.push_back(hp_.decoder_start_token_id);
    // The order is fixed: language, then task, directly after the start token. Models that are not
    // multilingual get neither.
    if (multilingual_) {
        full_prompt_.push_back(lang_token_);
        full_prompt_.push_back(task_token_);
    }
    if (!timestamps_) full_prompt_.push_back(hp_.no_timestamps_token_id);
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    // With a context of 448 the longest accepted prompt has 447 tokens, which leaves one position
    // for step_pass.
    if (n_prompt >= n_text_ctx_) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld", n_prompt,
                   static_cast<long long>(n_text_ctx_));
    }

    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
