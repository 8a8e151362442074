// A Whisper session: compute context, scheduler, encoder output, caches and
// the per-window trace of the last run.
#pragma once

#include <cstdint>
#include <vector>

#include "core/session.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {

struct PerfCounter {
    int64_t us = 0;
    int64_t count = 0;
};

struct WhisperSession : transcribe_session {
    WhisperSession() = default;
    ~WhisperSession() override;

    ggml_context* compute_ctx = nullptr;
    uint64_t compute_ctx_size = 0;
    ggml_backend_sched_t sched = nullptr;
    EncoderOutput enc_out;
    std::vector<float> enc_out_host;
    int32_t n_audio_ctx = 0;
    std::vector<float> mel;
    KvCache kv_cache;
    bool flash_encoder = true;
    bool flash_decoder = true;
    std::vector<transcribe_whisper_chunk_trace> chunk_traces;
    PerfCounter perf_mel, perf_encode, perf_prompt, perf_step, perf_sample;
    int64_t perf_chunks = 0;
    std::vector<double> sample_probs;
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The session when it belongs to a Whisper model, else null.
const WhisperSession* as_whisper(const transcribe_session* s);

}  // namespace transcribe::whisper
