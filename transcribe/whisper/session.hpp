// A Whisper session: compute context, scheduler, encoder output, caches and
// the per-window trace of the last run.
#pragma once

#include <cstdint>
#include <vector>

#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/session.hpp"
#include "core/thread_choice.hpp"
#include "core/thread_pool.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {

struct PerfCounter {
    int64_t us = 0;
    int32_t count = 0;
};

// Per-stage timings of the last run, printed when TRANSCRIBE_PERF_DEBUG is set.
struct RunPerf {
    PerfCounter enc_build, enc_alloc, enc_compute, enc_tget;
    PerfCounter cross_build, cross_alloc, cross_compute;
    PerfCounter prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
    PerfCounter step_build, step_alloc, step_compute, step_tget, step_cpu;
    PerfCounter prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
    PerfCounter step_suppress, step_ts, step_sample, step_logprob;
    int64_t step_keys = 0;  // self-attention keys the steps read, summed
    int32_t chunks = 0;
};

struct WhisperSession : transcribe_session {
    ComputeContext compute_ctx;
    uint64_t compute_ctx_size = 0;
    // The session's own instances of the model's backends, and the scheduler over them.
    backend::ThreadPool threads;  // for the CPU backends among them
    int32_t max_threads = 0;      // the pool's size
    backend::BackendSelection backends;
    SchedPtr sched;
    EncoderOutput enc_out;
    std::vector<float> enc_out_host;
    int32_t n_audio_ctx = 0;
    std::vector<float> mel;
    KvCache kv_cache;
    bool flash_encoder = true;
    bool flash_decoder = true;
    std::vector<transcribe_whisper_chunk_trace> chunk_traces;
    RunPerf perf;
    std::vector<double> sample_probs;
    // Test seams: a step graph built per token, as where tensors are dumped, and
    // batches decoded together even on the CPU backend.
    bool rebuild_step_graphs = false;
    bool force_batched_decoding = false;
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Operation 3 of the record: one utterance of any length.
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);

class WhisperModel;

// Operation 4: n utterances of at most one window each, decoded together on
// GPU backends and one by one through run() otherwise.
transcribe_status whisper_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                    const transcribe_run_params* params);

// Every utterance through run(), in order, each result appended at once.
transcribe_status run_serial_batch(WhisperSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params);

// Encodes one window of mel frames (frame-major) into the session's enc_out.
transcribe_status run_encoder(WhisperSession& s, const WhisperModel& m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t& n_audio_ctx);

// One decoder step from the start token over the session's enc_out_host: the logits of the
// whole vocabulary (dec_vocab_size values) into `row`, for choosing the spoken language.
transcribe_status language_logits(WhisperSession& s, const WhisperModel& m, int32_t n_audio_ctx, float* row);

// Makes the session's backends and scheduler on first use (8 or 4 after the log
// line), and sets the thread count for the graphs that follow.
transcribe_status ensure_sched(WhisperSession& s, const WhisperModel& m);

// A compute context of at least `size` bytes, reset for a new graph; false
// (after a log line) when its memory cannot be allocated.
bool ensure_compute_ctx(WhisperSession& s, size_t size);

// The session when it belongs to a Whisper model, else null.
const WhisperSession* as_whisper(const transcribe_session* s);

}  // namespace transcribe::whisper
