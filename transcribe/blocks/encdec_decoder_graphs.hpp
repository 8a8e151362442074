// The decoder graphs of the Moonshine families over the cache of
// decoder_kv_cache.hpp: cross keys and values put in place, the decoder over
// a few tokens, and the one-token step of one sequence or of several. The
// families differ only in their output head (the token embedding where the
// two are tied) and in the head width their rotation is measured on.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/decoder_kv_cache.hpp"
#include "blocks/encdec_decoder.hpp"
#include "blocks/encdec_records.hpp"
#include "ggml.h"

namespace transcribe::encdec {

// What the decoder graphs read of a family's weights and hyper-parameters.
struct DecoderStack {
  const std::vector<DecoderLayer>* layers = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* head = nullptr;  // [D, V] output projection
  DecoderShape shape;
  const char* who = "moonshine";  // names the family in log lines
};

// The decoder's shape; the rotated share is measured on head_dim.
DecoderShape decoder_shape(const EncDecHParams& hp, int32_t head_dim);

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // F32 [D, T] or [D, T_max, n_seq]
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
  ggml_tensor* mask = nullptr;      // F16 [n_kv, 1]
  ggml_tensor* logits = nullptr;    // F32 [V, 1], raw
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // I32 [n_seq]
  ggml_tensor* pos_ids = nullptr;     // I32 [n_seq]
  ggml_tensor* kv_idx = nullptr;      // I64 [1, n_seq]
  ggml_tensor* self_mask = nullptr;   // F16 [n_kv, 1, 1, n_seq]
  ggml_tensor* cross_mask = nullptr;  // F16 [T_max, 1, 1, n_seq]
  ggml_tensor* argmax = nullptr;      // I32 [n_seq]
  ggml_cgraph* graph = nullptr;
};

// Cross keys and values of T frames of one sequence; the input is named `input_name`.
CrossKvGraph build_cross_kv(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t T,
                            const char* input_name);
// The same for n_seq sequences of up to T_max frames each.
CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t T_max,
                                    int32_t n_seq);
// n_tokens at n_past over T cross frames; argmax adds the choice of the last token
// and keeps the raw logits, else the logits are log-probabilities.
DecoderGraph build_decoder_kv(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t n_tokens,
                              int32_t n_past, int32_t T, bool argmax, bool flash);
// One token over the first n_kv cache rows under a mask, built once and fed a row per step.
StepGraph build_step_graph(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t n_kv, int32_t T,
                           bool flash);
// One token of each of n_seq sequences; the batched path needs flash attention.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv,
                                          int32_t n_kv, int32_t T_max, int32_t n_seq, bool flash);

}  // namespace transcribe::encdec
