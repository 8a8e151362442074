// The run entry points and the steps that batches and streams share.
#pragma once

#include <cstdint>
#include <vector>

#include "parakeet/encoder.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

class ParakeetModel;
struct ParakeetSession;

// One speaker's pass of a multi-talker run.
struct MultitalkerContext {
  bool use_kernels = true;
  float threshold = 0.5f;
  float log_floor = -16.6355f;  // what a log-mel entry of exactly 0.0 becomes
  std::vector<float> target;
  std::vector<float> background;
  std::vector<uint32_t> keep_frames;  // empty: every frame
};

// The entry points' session: null when the handle is no Parakeet session, or
// has no model, or its model has no backend.
ParakeetSession* session_with_backends(transcribe_session* session);
const ParakeetModel& model_of(const ParakeetSession& s);

// The single and batch runs take the engine's whole copy of the caller's
// params, after it has reset the session's results (core/run.cpp).
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_offline(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                              const transcribe_run_params& params, const MultitalkerContext* mt = nullptr);
transcribe_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                                  const transcribe_run_params& params);
transcribe_status decode_encoder_output(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params,
                                        const float* enc, int32_t T, int32_t d, int32_t batch_index,
                                        const char* dump_name);

// The session's backends and scheduler on first use; the thread count for the next graph.
transcribe_status ensure_sched(ParakeetSession& s, const ParakeetModel& m);
// Frees the previous graph's context and makes a new one (4 after a line).
transcribe_status fresh_compute_ctx(ParakeetSession& s);
void upload_positions(ParakeetSession& s, const ParakeetHParams& hp, ggml_tensor* pos);
transcribe_status prompt_ids(const ParakeetHParams& hp, const transcribe_run_params& params,
                             std::vector<int32_t>& ids);
transcribe_status upload_prompt(ggml_tensor* in, const ParakeetHParams& hp, const std::vector<int32_t>& ids);
void dump_encoder_stages(const EncoderGraph& g);
// Dumps one graph tensor while dumps are on.
void dump(ggml_tensor* t, const char* name, const char* stage);

// The mel frames of n samples that the model counts: n / hop, within [1, n_frames].
int32_t valid_mel_frames(const ParakeetHParams& hp, int32_t n_samples, int32_t n_frames);
// Features of `rows` rows of `frames` values (time fastest) cut to their first `keep` frames.
void keep_leading_frames(std::vector<float>& mel, int32_t rows, int32_t frames, int32_t keep);

transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);
void fill_subsampled_valid_masks(int32_t B, const std::vector<int32_t>& frames, bool causal, ggml_tensor* mask,
                                 int stage);

}  // namespace transcribe::parakeet
