// Live streams: the "VRST" options, the six stream slots, the pass that
// runs the stem, the encoder and the decoder on whatever audio is new, and
// the chunk graphs it builds.
#pragma once

#include <functional>

#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

// Encoder cache slots: room for a window of earlier rows plus one chunk.
int32_t encoder_cache_slots(const HParams& hp);
constexpr int32_t kChunkRows = 512;

struct EmbedderChunkGraph {
  ggml_tensor *mel_in = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr, *out = nullptr,
              *conv1_next = nullptr;
  ggml_cgraph* graph = nullptr;
  uint32_t n_out = 0;
};
struct EncoderChunkGraph {
  ggml_tensor *embed_in = nullptr, *positions = nullptr, *mask = nullptr, *proj_out = nullptr, *enc_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_new = 0, read_len = 0, n_proj = 0;
};
// m new mel frames (even, ≥ 2) through the stem, after the two mel frames
// and the one conv0 frame the caches carry: m / 2 rows.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t m);
// n new stem rows through the encoder, their keys and values written at
// `write` and attention over read_len cached slots from read_start.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int32_t n, int32_t write,
                                            int32_t read_start, int32_t read_len, bool flash);

transcribe_status resolve_stream_options(const transcribe_stream_params* params, const Model& m, int32_t* delay,
                                         int32_t* interval_ms);
bool accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind);
transcribe_status stream_prepare(transcribe_session* s, const transcribe_run_params* run,
                                 const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* s, const transcribe_run_params* run,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* s, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* s, transcribe_stream_update* update);
void stream_reset(transcribe_session* s);
// One pass over everything new; `changed` tells whether the text moved.
transcribe_status stream_process(Session& s, const Model& m, bool final, bool* changed);

// Allocates gf, lets `set` upload its inputs and computes it.
transcribe_status compute_stream_graph(Session& s, const Model& m, ggml_cgraph* gf, const std::function<void()>& set,
                                       int64_t* compute_us);
// Moves the `keep` newest of `used` encoder cache slots to the front.
void shift_encoder_kv(Session& s, const Model& m, int32_t keep, int32_t used);
void set_stream_result(Session& s, const std::string& text, int64_t end_ms);

}  // namespace transcribe::voxtral_realtime
