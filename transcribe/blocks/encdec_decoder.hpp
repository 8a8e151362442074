// The pre-norm transformer decoder layer of the encoder-decoder families:
// self-attention over a key/value cache, cross-attention over cached encoder
// keys and values, and a feed-forward (gated, or one activation between two
// linear layers). Biases are optional. Cache layout, for layer l, sequence s:
// self row p at ((l·n_seq + s)·n_ctx + p)·D, cross frame t at ((l·n_seq + s)·n_cross + t)·D.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::encdec {

struct DecoderLayer {
  ggml_tensor *norm_self = nullptr, *self_q = nullptr, *self_k = nullptr, *self_v = nullptr, *self_out = nullptr;
  ggml_tensor *norm_cross = nullptr, *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr, *cross_out = nullptr;
  ggml_tensor *norm_ffn = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
  ggml_tensor *norm_self_b = nullptr, *self_q_b = nullptr, *self_k_b = nullptr, *self_v_b = nullptr,
              *self_out_b = nullptr;
  ggml_tensor *norm_cross_b = nullptr, *cross_q_b = nullptr, *cross_k_b = nullptr, *cross_v_b = nullptr,
              *cross_out_b = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
};

// gated: fc2 · (silu(gate) ⊙ value); relu, silu: fc2 · act(fc1 · x + b1) + b2.
enum class FfnKind : int32_t { gated, relu, silu };

// Where a layer's sub-layer outputs (before their residual) go, when asked.
struct LayerTaps {
  ggml_tensor* self_attn = nullptr;
  ggml_tensor* cross_attn = nullptr;
  ggml_tensor* ffn = nullptr;
};

struct DecoderShape {
  int32_t D = 0;       // width, H heads of D / H
  int32_t H = 0;
  int32_t hd_pad = 0;  // padded head width
  int32_t n_rot = 0;   // rotated share of each head
  int64_t ffn_half = 0;
  float theta = 10000.0f;
  FfnKind ffn = FfnKind::gated;
};

struct KvView {
  ggml_tensor *k_self = nullptr, *v_self = nullptr, *k_cross = nullptr, *v_cross = nullptr;
  int32_t n_ctx = 0;
  int32_t n_cross = 0;
  int32_t n_seq = 1;
  // The self rows and cross frames once more as F32 heads zero-padded to
  // wide_hd, each layer [wide_hd, rows, heads] (n_ctx self rows, wide_frames
  // cross frames), so that a step reads them as attention takes them; null
  // when the cache keeps none.
  ggml_tensor *k_self_wide = nullptr, *v_self_wide = nullptr;
  ggml_tensor *k_cross_wide = nullptr, *v_cross_wide = nullptr;
  int32_t wide_frames = 0;
  int32_t wide_hd = 0;
  int32_t heads = 0;
};

// Whether attention over the cross frames of `kv` reads the padded copies.
bool reads_wide_cross(const KvView& kv);

// Cross-attention of x [D, cols, N] (N sequences) over layer l's cached frames; mask
// [n_cross, cols, 1, N] or null. Returns [D, cols·N] after the output projection.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* q_w, ggml_tensor* out_w, const KvView& kv,
                             int32_t layer, ggml_tensor* mask, const DecoderShape& sh, bool flash,
                             ggml_tensor* q_b = nullptr, ggml_tensor* out_b = nullptr);

// Layer l over n tokens [D, n] of one sequence at n_past: their keys and values
// are copied into the cache first; mask [n_past + n, n] (F16) or null.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayer& L, const KvView& kv,
                           int32_t layer, int32_t n_past, ggml_tensor* pos, ggml_tensor* mask, const DecoderShape& sh,
                           bool flash, LayerTaps* taps = nullptr);

// Layer l over one token of each of N sequences, x [D, N]: keys and values go to
// the rows kv_idx (I64 [1, N]), of the padded copies alone where flash attention
// reads those; attention reads the first n_kv rows under self_mask
// [n_kv, 1, 1, N] and the cross frames under cross_mask (or none).
ggml_tensor* decoder_step_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayer& L,
                                const KvView& kv, int32_t layer, int32_t n_kv, ggml_tensor* pos, ggml_tensor* kv_idx,
                                ggml_tensor* self_mask, ggml_tensor* cross_mask, const DecoderShape& sh, bool flash);

// The feed-forward of a layer on x (already normalised).
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const DecoderShape& sh);

// Writes keys and values of enc [D, T, N] for layer l into the cross cache, and
// into its padded copies when it keeps them.
void write_cross(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* enc, ggml_tensor* k_w, ggml_tensor* v_w,
                 const KvView& kv, int32_t layer, ggml_tensor* k_b = nullptr, ggml_tensor* v_b = nullptr);

}  // namespace transcribe::encdec
