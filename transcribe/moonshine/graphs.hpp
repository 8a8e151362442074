// The Moonshine compute graphs. Each builder works in a fresh no-allocation
// context, names its inputs and hands back what its caller uploads and reads;
// a missing graph means the builder refused (it logged why).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {

struct EncoderGraph {
  ggml_tensor* audio = nullptr;  // F32 [n_samples]
  ggml_tensor* pos = nullptr;    // I32 [T_enc]
  ggml_tensor* output = nullptr;  // [D, T_enc]
  int32_t T_enc = 0;
  ggml_cgraph* graph = nullptr;
  ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
  std::vector<ggml_tensor*> layers;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // F32 [D, T_enc] or [D, T_enc_max, n]
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* causal_mask = nullptr;  // F32 [n_kv, n_tokens], two or more tokens only
  ggml_tensor* logits = nullptr;       // log-probabilities, or the raw logits in argmax mode
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  // Stages for dumps (n_past 0 only).
  ggml_tensor *token_emb = nullptr, *embed_sum = nullptr, *before_head = nullptr, *logits_raw = nullptr;
  std::vector<ggml_tensor*> layers;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // I32 [1]
  ggml_tensor* pos_id = nullptr;    // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // I32 [n]
  ggml_tensor* pos_ids = nullptr;     // I32 [n]
  ggml_tensor* kv_idx = nullptr;      // I64 [1, n]
  ggml_tensor* self_mask = nullptr;   // F16 [max_n_kv, 1, 1, n]
  ggml_tensor* cross_mask = nullptr;  // F16 [T_enc_max, 1, 1, n]
  ggml_tensor* argmax = nullptr;      // I32 [n]
  int32_t max_n_kv = 0;
  int32_t n = 0;
  ggml_cgraph* graph = nullptr;
};

// Frames of the conv stem for n samples; 0 when the input is too short.
int32_t encoder_frames(const HParams& hp, int64_t n_samples);

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_samples, bool flash);
CrossKvGraph build_cross_kv(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int32_t T_enc);
DecoderGraph build_decoder_kv(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                              int32_t n_tokens, int32_t n_past, int32_t T_enc, bool argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int32_t max_n_kv,
                           int32_t T_enc, bool flash);
CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                    int32_t T_enc_max, int32_t n);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          int32_t max_n_kv, int32_t T_enc_max, int32_t n, bool flash);

DecoderShape decoder_shape(const HParams& hp);

// Cross attention of x [D, cols] over layer l's cached encoder keys and values.
ggml_tensor* build_cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& kv, ggml_tensor* q_w,
                                   ggml_tensor* out_w, const HParams& hp, int32_t H, int32_t D, int32_t layer,
                                   int32_t T_enc, bool flash);

}  // namespace transcribe::moonshine
