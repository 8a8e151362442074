// The batch run's state shared by its passes: reading the request, the mel
// and encoder stages, then the batched decoding (batch_decode.*) and the
// single runs for what it hands back. This header is theirs alone.
#pragma once

#include <cstdint>
#include <vector>

#include "whisper/batch_decode.hpp"
#include "whisper/model.hpp"
#include "whisper/session.hpp"

namespace transcribe::whisper {

// The abort callback answered true: the session is marked aborted.
bool abort_requested(WhisperSession& s);

class BatchRun {
public:
    BatchRun(WhisperSession& s, const WhisperModel& m, const transcribe_whisper_run_ext& ext)
        : s_(s), m_(m), hp_(m.hparams), tok_(*m.tokenizer()), ext_(ext) {}
    transcribe_status go(const float* const* pcm, const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

private:
    // batch_request.cpp
    bool prepare(const transcribe_run_params* params);
    // batch_encode.cpp
    void classify(const float* const* pcm, const int32_t* n_samples);
    void mel_stage(const float* const* pcm, const int32_t* n_samples);
    transcribe_status encode_all();
    // batch.cpp
    void perf_report() const;

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& hp_;
    const Tokenizer& tok_;
    transcribe_whisper_run_ext ext_;

    BatchDecodePlan p_;
    int32_t n_text_ctx_ = 0, n_mels_ = 0, win_samples_ = 0;
    bool multilingual_ = false;
    int32_t lang_token_ = -1, task_token_ = -1;
    std::vector<int32_t> prompt_prefix_;
    std::vector<BatchUtterance> u_;
};

}  // namespace transcribe::whisper
