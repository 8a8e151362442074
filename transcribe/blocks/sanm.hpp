// SANM encoder layers: self-attention whose values also feed an FSMN memory
// (a depthwise convolution over time), then a ReLU feed-forward, each with a
// pre-norm and a residual. Activations are channel-fastest: [d, T, N].
#pragma once

#include <cstdint>
#include <vector>

#include "core/weights.hpp"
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

// The two-stack encoder of the FunASR recognisers: a first layer d_in wide,
// the main layers, a norm, the second-stack layers and a last norm.
struct EncoderWeights {
  LayerWeights encoders0;
  std::vector<LayerWeights> encoders;  // n_blocks - 1
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  std::vector<LayerWeights> tp_encoders;
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
};

struct EncoderShape {
  int64_t d_input = 0, d_model = 0, d_ff = 0, kernel = 0;
  int32_t n_blocks = 0, tp_blocks = 0;
};

// The layer's thirteen tensors under `prefix`; false after the binder's log line.
bool bind_layer(gguf::TensorBinder& b, const char* prefix, int64_t d_in, const EncoderShape& s, LayerWeights& out);
// "enc.encoders0.0", "enc.encoders.%d", "enc.after_norm", "enc.tp_encoders.%d", "enc.tp_norm".
bool bind_encoder(gguf::TensorBinder& b, const EncoderShape& s, EncoderWeights& out);

// The layers of one stack; outputs of the first, middle (n / 2) and last are
// named "<prefix>.<i>.out" and kept for dumps.
ggml_tensor* build_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<LayerWeights>& layers, const Config& c,
                         const char* prefix);
// From the embedded input to "enc.tp_norm.out", every stage named.
ggml_tensor* build_encoder(ggml_context* ctx, ggml_tensor* x, const EncoderWeights& w, const Config& c);

}  // namespace transcribe::sanm
