// FastConformer graph builders shared by the encoder families: feed-forward
// module, relative-position attention (limited context, streaming caches),
// convolution module, the whole block and the convolutional subsampling
// front. Activations between modules are [d_model, T, N]; nothing here keeps
// state: streaming caches are the caller's tensors.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::conformer {

// One block's weights; every bias may be null.
struct LayerWeights {
  ggml_tensor* norm_ff1_w = nullptr;
  ggml_tensor* norm_ff1_b = nullptr;
  ggml_tensor* ff1_w1 = nullptr;
  ggml_tensor* ff1_b1 = nullptr;
  ggml_tensor* ff1_w2 = nullptr;
  ggml_tensor* ff1_b2 = nullptr;
  ggml_tensor* norm_att_w = nullptr;
  ggml_tensor* norm_att_b = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* bq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* bk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* bv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* bo = nullptr;
  ggml_tensor* linear_pos = nullptr;
  ggml_tensor* pos_bias_u = nullptr;  // [head_dim, n_head]
  ggml_tensor* pos_bias_v = nullptr;
  ggml_tensor* norm_conv_w = nullptr;
  ggml_tensor* norm_conv_b = nullptr;
  ggml_tensor* pw1_w = nullptr;  // [1, d_model, 2 d_model]
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw_w = nullptr;  // [K, 1, d_model]
  ggml_tensor* dw_b = nullptr;
  ggml_tensor* pw2_w = nullptr;  // [1, d_model, d_model]
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* bn_scale = nullptr;  // batch norm folded at load
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* conv_ln_w = nullptr;
  ggml_tensor* conv_ln_b = nullptr;
  ggml_tensor* norm_ff2_w = nullptr;
  ggml_tensor* norm_ff2_b = nullptr;
  ggml_tensor* ff2_w1 = nullptr;
  ggml_tensor* ff2_b1 = nullptr;
  ggml_tensor* ff2_w2 = nullptr;
  ggml_tensor* ff2_b2 = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
};

// ggml type for flash keys and values chosen from the key weight.
inline constexpr int32_t kFlashKvAuto = 43;

// Per-graph options of the builders.
struct BlockConfig {
  int32_t d_model = 0;
  int32_t n_head = 1;
  int32_t conv_kernel = 1;
  int32_t flash_kv_type = kFlashKvAuto;
  uint8_t use_flash = 0;
  uint8_t direct_pw = 0;
  uint8_t direct_dw = 1;
  uint8_t blas_products = 0;  // the products through the BLAS (graphs run on one thread)
  uint8_t unused1 = 0;
  int32_t att_context_left = -1;  // negative (either): unlimited
  int32_t att_context_right = -1;
  int32_t att_mask_mode = 0;  // 1: the limit comes as att_mask
  ggml_tensor* att_mask = nullptr;
  ggml_tensor* att_pad_mask = nullptr;
  int32_t conv_pad_left = -1;  // negative (either): (K - 1) / 2 both sides
  int32_t conv_pad_right = -1;
  ggml_tensor* conv_valid_mask = nullptr;  // [T, 1, N]
  int32_t conv_norm_kind = 0;              // 1: layer norm, else folded batch norm
  ggml_tensor* att_cache_in = nullptr;     // [d_model, T_c]
  ggml_tensor* att_cache_out = nullptr;
  ggml_tensor* conv_cache_in = nullptr;  // [frames held, d_model]
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* unused_slot = nullptr;
  ggml_tensor* k_cache_in = nullptr;  // [d_model, T_c]
  ggml_tensor* v_cache_in = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;  // linear_pos x encodings, made once per graph
  ggml_cgraph* graph = nullptr;     // receives the cache copies
};

// Called with "after_ff1", "after_attn", "after_conv", "after_ff2" and "out".
struct StageHook {
  void (*fn)(void* user, const char* stage, ggml_tensor* t) = nullptr;
  void* user = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, C]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;  // depthwise [3, 3, 1, C]
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;  // pointwise [1, 1, C, C]
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;  // [F' C, d_model]
  ggml_tensor* out_b = nullptr;
};

// Subsampling flags: index 2 the direct depthwise kernel, index 3 causal padding.
inline constexpr int kPreFlagDirectDw = 2;
inline constexpr int kPreFlagCausal = 3;

// x + 0.5 (w2 SiLU(w1 LN(x) + b1) + b2).
ggml_tensor* build_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, bool blas = false);

// [d_model, T_q, N]; null (after a line on stderr) when the encodings do not
// fit a rectangular geometry.
ggml_tensor* build_rel_pos_attention(ggml_context* ctx, ggml_tensor* x_kv, ggml_tensor* pos_emb, const LayerWeights& w,
                                     const BlockConfig& cfg, ggml_tensor* x_q, ggml_tensor* k_all, ggml_tensor* v_all);

// x already normalised, [d_model, T, N] -> [d_model, T, N].
ggml_tensor* build_conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockConfig& cfg);

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                         const BlockConfig& cfg, const StageHook* hook);

// features [T, F, 1, N] -> [d_model, T', N]; null on a width mismatch.
// mask_slots, when given, receive the three valid-mask inputs.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* features,
                              const uint8_t* flags, const char* prefix, const char* family,
                              ggml_tensor** mask_slots, bool blas = false);

// Two zeros before and one after on both of the first two axes when causal.
ggml_tensor* causal_pad_2d(bool causal, ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe::conformer
