// The prompt-driven transformer decoder of the FastConformer encoder-decoder
// families: learned absolute positions, pre-norm layers with self-attention
// over a key/value cache and cross-attention over the projected encoder
// states, and an output head. The graphs of one call: cross keys and values,
// a prefill of n tokens, a fixed one-token step graph and the batched twins
// of the last two. Cache layout as the shared decoder layer has it
// (blocks/encdec_decoder.hpp); a single-sequence graph reads a batched cache
// as if it held one sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/encdec_decoder.hpp"
#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::cross_decoder {

struct KvCache {
  ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
  ContextPtr ctx;
  BufferPtr buffer;
  int32_t n_ctx = 0;     // self-attention positions per sequence
  int32_t n_past = 0;    // positions written
  int32_t n_filled = 0;  // kept equal to n_past
  int32_t t_enc = 0;     // cross-attention frames per sequence
  int32_t n_seq = 1;
  bool cross_ready = false;
};

// F32 or F16 caches cleared to zero; false after a line naming `who`.
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width, int32_t n_layers,
                   ggml_type type, const char* who);
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                           int32_t n_layers, int32_t n_seq, ggml_type type, const char* who);
void kv_cache_free(KvCache& kv);

struct Decoder {
  const char* who = "";
  ggml_tensor *token_emb = nullptr, *pos_enc = nullptr, *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<encdec::DecoderLayer> layers;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr, *head_w = nullptr, *head_b = nullptr;
  int32_t width = 0;
  int32_t n_heads = 1;
  bool relu = false;          // else SiLU
  bool log_softmax = true;    // returned prompt logits as log-probabilities
  bool sublayer_taps = false;  // name sub-layer outputs of three layers, not every layer's output
};

struct DecoderGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *encoder_out = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_norm = nullptr, *causal_mask = nullptr;
  std::vector<ggml_tensor*> block_out;  // one slot per layer
  std::vector<ggml_tensor*> self_attn_out, cross_attn_out, ffn_out;
  ggml_tensor *out_before_head = nullptr, *logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr;
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *kv_idx = nullptr, *self_mask = nullptr, *cross_mask = nullptr,
              *argmax = nullptr;
  int32_t max_n_kv = 0;
  int32_t n_seq = 0;
  ggml_cgraph* graph = nullptr;
};

// encoder_out [width, T] -> every layer's cross keys and values.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T);
// n tokens at n_past: their keys and values go into the cache; "dec.causal_mask"
// F32 [n_past + n, n] when n >= 2. Refused when they would not fit the cache.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_tokens,
                                    int32_t n_past, int32_t T, bool with_argmax, bool use_flash);
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t max_n_kv, int32_t T,
                           bool use_flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T_max,
                                          int32_t B);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t max_n_kv,
                                          int32_t T_max, int32_t B, bool use_flash);

// The F32 tensor "dec.causal_mask" of ctx, or null.
ggml_tensor* find_causal_mask(ggml_context* ctx);

}  // namespace transcribe::cross_decoder
