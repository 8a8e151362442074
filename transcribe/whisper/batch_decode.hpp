// The second half of a batch run: every batchable utterance, encoded and
// given its prefix, decoded together through the shared batched loop, with
// Whisper's temperature fallback and acceptance rules per utterance.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/session.hpp"
#include "transcribe.h"
#include "whisper/model.hpp"
#include "whisper/session.hpp"
#include "whisper/sound.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

// One utterance of a batch run, in input order.
struct BatchUtterance {
    bool invalid = false, serial = false, batchable = false;
    std::vector<float> mel;
    std::vector<float> enc;  // encoder output, T_enc x D
    int32_t T_enc = 0;
    std::vector<int32_t> prefix;
    // With timestamps: the loudness of its frames, and the frame its window
    // starts at (shortly before its first sound).
    FrameLoudness loud;
    int32_t start = 0;
    std::string language;
    UtteranceResult result;
    bool has_record = false;
    // Decoding state across temperatures: the best failed attempt so far.
    std::vector<int32_t> best_tokens, best_text;
    TryFigures best;
    bool has_best = false;
    double lp_sum = 0.0;
    int32_t lp_count = 0;
    bool done = false;
    float nsp = 0.0f;
    std::mt19937 gen;
};

// What the batch run settled before decoding, and what decoding reports back.
struct BatchDecodePlan {
    int32_t n = 0, V = 0, eot = 0, ts_begin = 0, no_speech = -1, win_frames = 0;
    bool want_ts = false;
    int32_t prefix_len = 0, prompt_len = 0, cap = 0, T_max = 0;
    std::vector<float> temps;
    int32_t max_initial = -1;
    int64_t mel_us = 0, enc_us = 0;
    // Filled by decode_batched.
    int32_t n_batched = 0;
    int32_t window = 0;
    int64_t dec_us = 0;
};

// 0, or 4 (graphs), 7 (a longer view cannot be allocated), 8 (cache), 13 (aborted).
// An utterance cut before its window's end is handed back as serial.
transcribe_status decode_batched(WhisperSession& s, const WhisperModel& m, const transcribe_whisper_run_ext& ext,
                                 BatchDecodePlan& plan, std::vector<BatchUtterance>& u);

}  // namespace transcribe::whisper
