// One single run, window after window, as a set of passes that share the
// run's state: reading the request, the log-mel features, per window the
// encoder, the decoder prefix, the caches, the decode attempts at rising
// temperatures (a prompt pass and a step pass each), and the result.
// The request, the window loop and the passes each have a file; this header
// is theirs alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/log.hpp"
#include "ggml-backend.h"
#include "whisper/decode.hpp"
#include "whisper/graphs.hpp"
#include "whisper/model.hpp"
#include "whisper/session.hpp"
#include "whisper/sound.hpp"

namespace transcribe::whisper {

inline constexpr size_t kMiB = 1024 * 1024;
// The most tokens one attempt decodes.
inline constexpr int32_t kMaxRounds = 256;

// Logs the message and hands the status back.
inline transcribe_status err(transcribe_status st, const char* format, auto... args) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, format, args...);
    return st;
}

// Adds the time since the last mark to a counter.
struct Timer {
    int64_t t0 = ggml_time_us();
    void add(PerfCounter& c) {
        const int64_t now = ggml_time_us();
        c.us += now - t0;
        c.count += 1;
        t0 = now;
    }
};

template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
    if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(T)));
}

// One decode of a window at one temperature.
struct Attempt {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text;
    int32_t ts_begin = 0;
    int32_t n_vocab = 0;
    int32_t cur = 0;  // the last choice, recorded at the next step
    bool ended_eot = false;
    double sum_logprob = 0.0;
    int32_t n_sampled = 0;

    void start() {
        tokens.clear();
        text.clear();
        tokens.reserve(128);
        text.reserve(64);
        cur = 0;
        ended_eot = false;
        sum_logprob = 0.0;
        n_sampled = 0;
    }
    void record_token(int32_t t) {
        tokens.push_back(t);
        const bool ts = t >= ts_begin && t < n_vocab;
        if (t <= kLastTextToken && !ts) text.push_back(t);
    }
};

// The attempt a window keeps, and how it was judged.
struct WindowDecode {
    Attempt a;
    int64_t t0_ms = 0;  // where the window starts
    float nsp = 0.0f, T = 0.0f, cr = 0.0f, avg = 0.0f;
    bool silent = false;
    size_t tries = 0;  // how many were made
    float last_T = 0.0f;  // the last try's temperature
};

class Run {
public:
    Run(WhisperSession& s, const WhisperModel& m) : s_(s), m_(m), hp_(m.hparams), tok_(*m.tokenizer()) {}
    transcribe_status go(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    // run_request.cpp: the features, the request and the prompt
    transcribe_status mel_features(const float* pcm, int32_t n_samples);
    transcribe_status task_and_language(const transcribe_run_params* params);
    transcribe_status setup(const transcribe_run_params* params);
    transcribe_status read_prompt();
    transcribe_status window_prefix();
    // run_window.cpp: the window loop, the cache and the result
    transcribe_status window(int32_t& seek, int32_t& window_index);
    transcribe_status encode_window(int32_t seek, int32_t n_win);
    transcribe_status decode_with_fallback(WindowDecode& d);
    void commit_window(WindowDecode& d, int32_t& seek, int32_t n_win);
    transcribe_status prepare_cache();
    transcribe_status cross_kv();
    int32_t cache_padding() const;
    bool aborted();
    void finish();
    void perf_report() const;
    // run_passes.cpp: the encoder's language, the prompt and step passes, the choice
    transcribe_status detect_language();
    transcribe_status attempt(size_t index, float T, Attempt& a, float& nsp);
    transcribe_status prompt_pass(size_t index, float T, Attempt& a, float& nsp);
    transcribe_status prompt_graph(const std::vector<int32_t>& tokens, DecoderGraph& g, ggml_tensor*& raw);
    transcribe_status step_pass(size_t index, float T, Attempt& a);
    // `row` is the logits to choose from (and rewrite), logits_ when null.
    transcribe_status choose(float T, const Attempt& a, bool first, int32_t& token, float& lp, bool prompt_pass,
                             float* row = nullptr);

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& hp_;
    const Tokenizer& tok_;

    int32_t n_vocab_ = 0, eot_ = 0, ts_begin_ = 0, n_text_ctx_ = 0, n_mels_ = 0;
    int32_t win_frames_ = 0, win_samples_ = 0, n_frames_ = 0;
    bool timestamps_ = false, multilingual_ = false;
    int32_t lang_token_ = -1, task_token_ = -1;
    transcribe_whisper_run_ext ext_{};
    std::mt19937 gen_;
    std::vector<float> temps_;
    std::vector<int32_t> prompt_;
    std::vector<std::vector<int32_t>> history_;
    bool conditioning_ = false;
    int32_t P_ = -1, C_ = 0, max_initial_ = -1;
    std::vector<int32_t> text_tokens_, all_tokens_;
    std::vector<float> logits_;
    FrameLoudness loud_;  // of the input's frames: where windows start and segments sit
    std::vector<int32_t> full_prompt_;
    int32_t n_prefix_ = 0;
    int32_t n_audio_ctx_ = 0;
    bool first_window_ = true;
    bool cache_ready_ = false;  // this window's cross keys and values are in the cache
    bool encoder_ran_ = false;
    int64_t decode_start_ = 0;
};

}  // namespace transcribe::whisper
