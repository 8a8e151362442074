// The Qwen3-ASR audio encoder: the chunk plan, its host tables and graphs.
#pragma once

#include <cstdint>
#include <vector>

#include "qwen3_asr/model.hpp"

namespace transcribe::qwen3_asr {

struct QwenAsrChunkPlan {
  int32_t n_frames = 0;
  int32_t chunk_len = 0;
  int32_t n_chunks = 0;
  int32_t last_chunk_len = 0;
  int32_t per_chunk_aftercnn = 0;
  int32_t last_aftercnn = 0;
  int32_t padded_len = 0;
  int32_t T_enc = 0;
  int32_t total_aftercnn = 0;
};

struct QwenAsrEncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_emb = nullptr, *attn_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor *subsample_out = nullptr, *pos_add_out = nullptr, *block0_out = nullptr, *last_block_out = nullptr,
              *ln_post_out = nullptr, *proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
  QwenAsrChunkPlan plan;
};

struct QwenAsrBatchedEncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_emb = nullptr, *attn_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_batch = 0, n_chunks_max = 0, per_chunk_aftercnn = 0, padded_len = 0;
};

// A clip's log-mel features as the publisher's processor makes them: one under half a second
// is first padded with zeros to half a second, and the padding counts as audio.
transcribe_status clip_features(const MelFrontend& fe, const audio_lm::HParams& hp, const float* pcm,
                                int32_t n_samples, std::vector<float>& out, int32_t& n_mels, int32_t& n_frames,
                                int32_t n_threads);

// Three ceiling halvings: the length after three 3-wide stride-2 convolutions padded by 1.
int32_t conv_out_length(int32_t n);
QwenAsrChunkPlan make_chunk_plan(int32_t n_frames, const audio_lm::HParams& hp);
// n rows of d values: sines then cosines of positions 0 … n − 1.
std::vector<float> sinusoid_position_table(int32_t d, int32_t n, double max_timescale);
// Rows of one attention window of the layers: the class attends within windows of
// n_window_infer frames, whole chunks after the convolutions. 0: one window over all rows.
int32_t attention_window(const audio_lm::HParams& hp);
// rows × rows additive mask: a row below `valid` attends the valid columns of its own window;
// a padding row attends every valid column, so that none is all −∞.
std::vector<float> window_mask(int32_t rows, int32_t valid, int32_t window);
// Mel-bin-major features cut into n_chunks blocks of n_mels × chunk_len.
void split_mel_chunks(const std::vector<float>& features, int32_t n_mels, int32_t n_frames,
                      const QwenAsrChunkPlan& plan, std::vector<float>& out);

ggml_tensor* build_encoder_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const audio_lm::EncoderLayer& l,
                                 int32_t d_model, int32_t n_heads, bool use_flash);
QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const audio_lm::Weights& w, const audio_lm::HParams& hp,
                                        const QwenAsrChunkPlan& plan, bool use_flash);
QwenAsrBatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const audio_lm::Weights& w,
                                                       const audio_lm::HParams& hp, int32_t n_chunks_max,
                                                       int32_t n_batch, bool use_flash);

}  // namespace transcribe::qwen3_asr
