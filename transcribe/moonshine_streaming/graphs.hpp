// The streaming Moonshine graphs and the host-side sliding-window mask. Each
// builder works in a fresh no-allocation context and hands back what its
// caller uploads and reads; a missing graph means it refused (and logged why).
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/encdec_decoder_graphs.hpp"
#include "ggml.h"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {

using encdec::BatchedStepGraph;
using encdec::CrossKvGraph;
using encdec::DecoderGraph;
using encdec::DecoderStack;
using encdec::build_cross_kv;
using encdec::build_cross_kv_batched;
using encdec::build_decoder_kv;
using encdec::build_step_graph_batched;

struct EncoderGraph {
  ggml_tensor* audio = nullptr;  // F32 [n]
  ggml_tensor *cmvn = nullptr, *comp = nullptr, *linear = nullptr, *conv1 = nullptr, *conv2 = nullptr;
  std::vector<ggml_tensor*> masks;   // F32 [T, T] per layer
  std::vector<ggml_tensor*> layers;  // every layer's output
  ggml_tensor* output = nullptr;     // [D_enc, T]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

struct AdapterGraph {
  ggml_tensor* input = nullptr;    // F32 [D_enc, T]
  ggml_tensor* pos_ids = nullptr;  // I32 [T]
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* output = nullptr;   // [D_dec, T]
  ggml_cgraph* graph = nullptr;
};

struct CrossKvProjGraph {
  ggml_tensor* input = nullptr;  // F32 [D_dec, n]
  std::vector<ggml_tensor*> k, v;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvCommitGraph {
  std::vector<ggml_tensor*> k_in, v_in;  // F32 [D_dec, T] per layer
  ggml_cgraph* graph = nullptr;
};

int32_t encoder_frames_for_samples(const HParams& hp, int64_t n);
bool dump_layer_selected(int32_t i, int32_t n);
// Row i (query), column j (key): 0 when j ≤ i and i − j < left, or j > i and j − i < right; −∞ otherwise.
void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out);

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int64_t n, bool flash);
AdapterGraph build_adapter(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T);
CrossKvProjGraph build_cross_kv_proj(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n);
CrossKvCommitGraph build_cross_kv_commit(ggml_context* ctx, const HParams& hp, const KvCache& kv, int32_t T);
// The decoder graphs' view of the weights: the output head is a table of its own.
DecoderStack decoder_stack(const Weights& w, const HParams& hp);

}  // namespace transcribe::moonshine_streaming
