// Parakeet streams: the extension records and menus, the cache-aware and
// buffered modes, and the result each step leaves in the session.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "parakeet/hparams.hpp"
#include "parakeet/weights.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

class ParakeetModel;
struct EncoderGraph;
struct ParakeetSession;

bool accepts_ext_kind(const transcribe_model* model, int32_t phase, uint32_t kind);
transcribe_status resolve_cache_aware_context(const ParakeetModel& m, const transcribe_stream_params* sp, int32_t& L,
                                              int32_t& R);
transcribe_status resolve_buffered_context(const ParakeetModel& m, const transcribe_stream_params* sp, int32_t& L,
                                           int32_t& C, int32_t& R);
transcribe_status stream_prepare(transcribe_session* s, const transcribe_run_params* run,
                                 const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* s, const transcribe_run_params* run,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* s, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* s, transcribe_stream_update* update);
void stream_reset(transcribe_session* s);

// Encoder frame length in milliseconds, in 32-bit integers.
int32_t frame_ms(const ParakeetHParams& hp);

// Cache-aware mode.
transcribe_status cache_aware_start(ParakeetSession& s, const ParakeetModel& m, int32_t L, int32_t R);
// Allocates on the first call; later calls return without touching the contents, so a new stream
// goes through cache_aware_start, which zeroes them.
transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& m);
// Features hold num_mels rows of total values, time fastest: the overlap with earlier audio, then
// chunk new frames. Only chunk advances the stream position. Speaker masks take effect when both
// spk and bg are given, with n_mask values each.
transcribe_status process_stream_chunk(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& features,
                                       int32_t total, int32_t drop, int32_t chunk, const float* spk, const float* bg,
                                       int32_t n_mask);
// Needs the scheduler to exist and s.pos_table to hold at least P rows of d_model values, as a
// chunk's position upload leaves it.
transcribe_status fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int32_t P);
transcribe_status cache_aware_feed(ParakeetSession& s, const ParakeetModel& m);
transcribe_status cache_aware_finalize(ParakeetSession& s, const ParakeetModel& m);

// Buffered mode.
void buffered_start(ParakeetSession& s, const ParakeetModel& m, int32_t L, int32_t C, int32_t R);
// Advance counts the new samples past the last window's right edge. A final window has no right
// context, so all it holds after the left context is centre.
transcribe_status run_buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t advance, bool final);
void build_chunked_rc_mask(std::vector<float>& mask, int32_t T, int32_t L, int32_t C, int32_t R, int32_t V);
transcribe_status buffered_feed(ParakeetSession& s, const ParakeetModel& m);
transcribe_status buffered_finalize(ParakeetSession& s, const ParakeetModel& m);

// Rebuilds tokens and texts from the whole decoded list.
void build_stream_result(ParakeetSession& s, const ParakeetModel& m);

// The streaming encoder's per-layer caches for one chunk.
struct StreamCacheIO {
  std::vector<ggml_tensor*> channel_in, time_in, channel_out, time_out;
  // Filled when attention caches keys and values; an empty k_out tells the caller to copy
  // channel_out back instead. The inputs are the session's lasting tensors, while the outputs live
  // in the chunk's graph and must be copied before the scheduler is reused.
  std::vector<ggml_tensor*> k_in, v_in, k_out, v_out;
  std::vector<ggml_tensor*> pos_proj;
  // Position rows covered by pos_proj; -1 while no projections are ready.
  int32_t pos_proj_len = -1;
};

void build_stream_encoder_graph(EncoderGraph& g, ggml_context* ctx, const ParakeetWeights& w,
                                const ParakeetHParams& hp, int32_t n_mel_chunk_frames, int32_t drop,
                                StreamCacheIO& cache, int32_t kv_type, const char* device, bool speaker_masks);

}  // namespace transcribe::parakeet
