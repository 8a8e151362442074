// The streaming diariser: its configuration and presets, the per-session
// speaker cache and FIFO, the network graphs and the run over a feature matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/fastconformer/hparams.hpp"
#include "blocks/fastconformer/weights.hpp"
#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::diariser {

// Forward declarations are enough here, and needed: diariser.hpp includes this header, so
// including it back would form a cycle.
struct HParams;
struct DiarWeights;
struct TransformerLayer;

// chunk_len, lc, rc and the FIFO and cache lengths count encoder rows, while first_chunk_mel and
// overlap_mel count mel frames. With a subsampling factor of 8, a chunk_len of 188 covers 1504 mel
// frames.
struct StreamConfig {
  int32_t chunk_len = 188, lc = 1, rc = 1, fifo_len = 0, spkcache_len = 188, update_period = 188;
  int32_t sil_rows = 3;
  float sil_threshold = 0.2f, score_floor = 0.25f, latest_boost = 0.05f, strong_rate = 0.75f, weak_rate = 1.5f,
        min_pos_rate = 0.5f;
  int32_t empty_index = 99999;
  // A first_chunk_mel of 1 or more selects the schedule with its own first chunk size, which
  // requires lc and rc to be 0. drop_head counts encoder rows cut from the front of each later
  // chunk.
  int32_t first_chunk_mel = 0, overlap_mel = 0, drop_head = 0;
};

// The matrices are flat, row after row, D values wide for embeddings. cache_emb and fifo_emb must
// hold exactly cache_rows and fifo_rows rows, because the input tensor is sized from the counts
// but filled from the vectors.
struct StreamState {
  // Holds both graphs of the current chunk and is replaced for the next one.
  ComputeContext chunk_ctx;
  std::vector<float> pos_table, pos_scratch;
  std::vector<float> cache_emb, cache_probs;
  int32_t cache_rows = 0;
  bool cache_probs_set = false;
  std::vector<float> fifo_emb, fifo_probs;
  int32_t fifo_rows = 0;
  std::vector<float> silence;
  uint64_t silent_frames = 0;
  std::vector<float> out_probs;
  int32_t out_rows = 0;
  int32_t compressions = 0;
  // Work buffers, kept between chunks so that their memory is reused.
  std::vector<float> chunk_mel, chunk_emb, concat, preds;

  void reset(int32_t D);
};

void resolve_stream_config(StreamConfig& cfg, const HParams& hp, uint32_t preset);

// preds has total rows of S values in the order cache, FIFO, chunk, and the chunk takes the last
// T_enc of them. lc_sub and rc_sub count the context rows at its two ends.
void update_stream_state(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D, const float* chunk_emb,
                         int32_t T_enc, const float* preds, int32_t total, int32_t lc_sub, int32_t rc_sub);
void compress_speaker_cache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D);
void boost_top_frames(std::vector<float>& scores, int32_t rows, int32_t S, int32_t k, float scale);

void make_rel_pos_table(std::vector<float>& table, std::vector<float>& scratch, int32_t L, int32_t d);
ggml_tensor* build_transformer_layer(ggml_context* ctx, const TransformerLayer& l, ggml_tensor* y, int32_t H,
                                     int32_t heads, int32_t T);
// The encoder blocks' output, the projection and the transformer output, for callers that dump them.
struct HeadStages {
  ggml_tensor* encoder = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_tensor* transformer = nullptr;
};
// Encoder blocks, projection, transformer and head over [D, T] embeddings: [S, T] probabilities.
ggml_tensor* build_sequence(ggml_context* ctx, const HParams& hp, const fastconformer::HParams& enc,
                            const fastconformer::Weights& ew, const DiarWeights& dw, ggml_tensor* emb,
                            ggml_tensor* pos, const char* device, HeadStages* stages = nullptr);
ggml_tensor* build_head(ggml_context* ctx, const HParams& hp, const DiarWeights& dw, ggml_tensor* x,
                        HeadStages* stages = nullptr);

// features holds n_mels runs of n_frames values each, one mel band after another. Results collect
// in st, which is reset at the start of every call.
transcribe_status stream_diarize(StreamState& st, const HParams& hp, const fastconformer::HParams& enc,
                                 const fastconformer::Weights& ew, const DiarWeights& dw, const char* device,
                                 ggml_backend_sched_t sched, int32_t n_threads, const StreamConfig& cfg,
                                 const float* features, int32_t n_mels, int32_t n_frames, transcribe_session& session);

void emit_speaker_segments(transcribe_session* s, const float* probs, int32_t T, int32_t S, double frame_ms,
                           float threshold);

}  // namespace transcribe::diariser
