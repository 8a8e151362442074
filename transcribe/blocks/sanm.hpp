// SANM encoder layers: self-attention whose values also feed an FSMN memory
// (a depthwise convolution over time), then a ReLU feed-forward, each with a
// pre-norm and a residual. Activations are channel-fastest: [d, T, N].
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::sanm {

struct LayerWeights {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;  // [d_in]
  ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;              // [d_in, 3d], [3d]
  ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;    // [d, d], [d]
  ggml_tensor* fsmn_w = nullptr;                               // [K, 1, d]
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;    // [d]
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;              // [d, d_ff], [d_ff]
  ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;              // [d_ff, d], [d]
};

struct Config {
  int32_t n_head = 0;
  int32_t d_att = 0;  // head_dim = d_att / n_head
  int32_t fsmn_kernel = 0;
  ggml_tensor* att_mask = nullptr;   // additive, padded keys at -1e30; null: none
  ggml_tensor* fsmn_mask = nullptr;  // [1, T, N] multiplicative; null: none
  bool use_flash = true;
};

// ggml_norm with epsilon 1e-12, times the weight, plus the bias when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* build_fsmn(ggml_context* ctx, ggml_tensor* v, ggml_tensor* fsmn_w, int32_t kernel, ggml_tensor* mask);
ggml_tensor* build_self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& c);
ggml_tensor* build_feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w);
ggml_tensor* build_encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& c);
// As above without the residual around the attention: the input is d_in wide.
ggml_tensor* build_first_encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& c);

}  // namespace transcribe::sanm
