// Whisper's decoder networks as ggml graphs: full decoder, cross K/V
// projection, cached decoder, reusable step graph and their batched forms
// (the encoder is blocks/whisper_encoder's).
// Builders only add nodes to the caller's no-allocation context; a refused
// build logs one line and leaves the record's graph null.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/whisper_encoder/encoder.hpp"
#include "ggml.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {

using whisper_encoder::build_encoder_graph;
using whisper_encoder::EncoderGraph;

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* encoder_out = nullptr;
    ggml_tensor* causal_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr;
    ggml_tensor* pos_id = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* self_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* logits = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* self_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* logits = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_seq = 0;
    ggml_cgraph* graph = nullptr;
};

void build_decoder_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int32_t seq_len, int32_t T_enc, bool flash);
void build_cross_kv_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          KvCache& cache, ggml_tensor* encoder_out, int32_t T_enc);
void build_decoder_kv_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            KvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc, int32_t kv_pad,
                            bool raw_logits, bool flash);
// The self-attention keys build_decoder_kv_graph attends to for n_kv cached
// tokens: n_kv rounded up to a multiple of kv_pad (when above 1), within n_ctx.
int32_t attended_keys(int32_t n_kv, int32_t kv_pad, int32_t n_ctx);
void build_step_graph(StepGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                      KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash);
void build_cross_kv_graph_batched(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w,
                                  const WhisperHParams& hp, KvCache& cache, int32_t T_enc, int32_t n_seq);
void build_step_graph_batched(BatchedStepGraph& out, ggml_context* ctx, const WhisperWeights& w,
                              const WhisperHParams& hp, KvCache& cache, int32_t max_n_kv, int32_t T_enc,
                              int32_t n_seq, bool flash);

}  // namespace transcribe::whisper
