// The audio-side pieces every encoder graph of the family is built from.
#pragma once

#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

// Where an encoder layer's attention reads its keys and values: the frames
// of this graph, or (`cache` set) a window of the streaming cache after this
// graph's keys and values were written into it at `write`.
struct EncoderAttention {
  ggml_tensor* positions = nullptr;  // I32, one per frame, shared by the batch
  ggml_tensor* mask = nullptr;       // F16 [keys, frames]
  bool flash = true;
  ggml_cgraph* gf = nullptr;
  const causal_lm::KvCache* cache = nullptr;
  int32_t write = 0, read_start = 0, read_len = 0;
};

// conv(x) + bias (when present), GELU; x [T, C_in, B] -> [T_out, D, B].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x, int32_t stride);
// Frame-major mel frames [M, N, B] through the causal stem: [D, T_conv, B].
ggml_tensor* stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel);
// One encoder layer over x [D, T, B].
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& L, const HParams& hp,
                           int32_t layer, const EncoderAttention& at);
// Final-normed frames e [D, T, B] stacked by the downsample factor and
// projected: [Hd, T / ds, B]; frames past the last whole token are dropped.
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* e);
ggml_tensor* rms_mul(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

}  // namespace transcribe::voxtral_realtime
