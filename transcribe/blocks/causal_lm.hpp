// The decoder-only language model that the audio-language-model families
// answer with: its key/value cache, the packed gate/up weights, one pre-norm
// layer (RMS norms, NeoX rotary positions, grouped-query attention, SwiGLU)
// in its prefill, step, chunk and batched forms, and the batched greedy loop.
// The families own the embedding, the audio rows, the final norm and the head.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/decode.hpp"
#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::causal_lm {

// k and v hold n_layer × n_seq × n_ctx rows of n_embd_kv values: layer, then
// sequence, then position, then head-major values.
struct KvCache {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ContextPtr ctx;
  BufferPtr buffer;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_filled = 0;
  int32_t n_seq = 1;
};

// The caches a session answers with: one for single utterances, one for
// batches, kept for the sequences and rows it was made for.
struct SessionCaches {
  KvCache kv;
  KvCache kv_batched;
  int32_t kv_batched_n_seq = 0, kv_batched_n_ctx = 0;
};

struct Hparams {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t n_ctx_orig = 0;  // the rotary embedding's training context
  float rms_eps = 1e-6f;
  float rope_theta = 10000.0f;
  float attn_scale = 0.0f;      // score scale; 0: 1/sqrt(head_dim)
  float residual_scale = 1.0f;  // each sub-layer's output before its residual add
};

struct LayerWeights {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;  // optional
  ggml_tensor* k_norm = nullptr;  // optional
  ggml_tensor* ffn_gate_up = nullptr;  // [n_embd, 2 n_ff]: gate rows first
  ggml_tensor* ffn_down = nullptr;
  ggml_tensor* ffn_scale = nullptr;  // optional, times the normalised feed-forward input
  // Unpacked gate and up projections, read when ffn_gate_up is null.
  ggml_tensor* ffn_gate = nullptr;
  ggml_tensor* ffn_up = nullptr;
};

struct PrefillOptions {
  bool use_flash = true;
  bool last_only = false;  // only the last row goes through the feed-forward
  int32_t seq = 0;         // the sequence slot written
  int32_t n_seq = 1;       // sequences in the cache
};

struct PackedGateUp {
  ContextPtr ctx;
  BufferPtr buffer;
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** out = nullptr;
};

// Element type 0 is F32, 1 F16; anything else is refused. The cache is cleared.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers, int32_t element_type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                     int32_t n_layers, int32_t n_seq, int32_t element_type);
void kv_free(KvCache& cache);

// Key/value view length for n needed positions: 1024, 2048 or 4096, then
// multiples of 4096, capped at n_ctx (0 when n_ctx < 1).
int64_t padded_kv_length(int64_t n, int64_t n_ctx);
// Row i of T_chunk rows of max_n_kv halves opens places 0 … n_past + i.
void build_prefill_mask(ggml_fp16_t* out, int32_t max_n_kv, int32_t T_chunk, int32_t n_past);
// Tokens per prefill chunk: TRANSCRIBE_PREFILL_CHUNK (1 … 32768) or 2048.
int32_t prefill_chunk_size();

bool pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, const std::vector<GateUpEntry>& entries,
                  PackedGateUp& out, const char* tag);

// x [n_embd, T]; keys and values to rows 0 … T − 1 of slot opt.seq.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const Hparams& hp, const KvCache& cache, int32_t il, int32_t T, ggml_tensor* mask,
                           ggml_tensor* positions, const PrefillOptions& opt);
// x [n_embd, T]: one pass in which every position attends to every
// other (no mask); keys and values go to no cache.
ggml_tensor* block_full(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                        ggml_tensor* positions);
// x [n_embd, 1]; the key and value to the given row, attention over n_kv rows.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                        const KvCache& cache, int32_t il, int32_t n_kv, ggml_tensor* mask, ggml_tensor* position,
                        ggml_tensor* row, bool use_flash);
// x [n_embd, T]; keys and values to the given T rows, attention over n_kv rows.
ggml_tensor* block_prefill_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                 const Hparams& hp, const KvCache& cache, int32_t il, int32_t T, int32_t n_kv,
                                 ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);
// x [n_embd, n_batch]: one token per sequence. Flash only (else null).
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const Hparams& hp, const KvCache& cache, int32_t il, int32_t n_kv, int32_t n_batch,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);
// x [n_embd, T, n_batch], positions shared. Flash only (else null).
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const Hparams& hp, const KvCache& cache, int32_t il, int32_t T, int32_t n_batch,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// Each sequence's state after the batched prefill.
struct BatchState {
  std::vector<uint8_t> active;
  std::vector<int32_t> last_token;
  std::vector<int32_t> n_past;  // where last_token goes
};

struct DecodeStats {
  int32_t n_steps = 0;
  int64_t elapsed_us = 0;
};

// Feeds every live sequence its last token at its own position through the
// one step graph until each chose end-of-text, filled its view or holds
// max_new_tokens tokens. Choices (end-of-text included) are appended to
// out[b]. 13 after an abort, 4 when a step fails.
transcribe_status decode_batched(transcribe_session* s, ggml_backend_sched_t sched, const EncDecStepIO& io,
                                 int32_t n_batch, int32_t max_n_kv, int32_t eot, int32_t max_new_tokens,
                                 const BatchState& state, std::vector<std::vector<int32_t>>& out, DecodeStats* stats,
                                 std::vector<uint8_t>* truncated);

}  // namespace transcribe::causal_lm
