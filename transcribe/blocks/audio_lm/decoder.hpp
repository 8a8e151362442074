// The audio-LM decoder graphs: prefill and step, single and batched. Qwen3-ASR
// and the other causal-LM families build theirs with these.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"

namespace transcribe::audio_lm {

struct PrefillGraph {
  ggml_tensor *input_ids = nullptr, *enc_out = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block0_out = nullptr, *last_block_out = nullptr,
              *out_before_head = nullptr, *logits_raw = nullptr;
  ggml_tensor* mid_block_out = nullptr;  // layer L / 2 when it is neither the first nor the last
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0, T_enc = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct BatchedPrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio_dense = nullptr, *keep_mask = nullptr, *positions = nullptr,
              *mask = nullptr, *kv_idx = nullptr, *last_idx = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt_max = 0, T_enc_max = 0, n_batch = 0;
};

struct BatchedStepGraph {
  ggml_tensor *input_ids = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0, n_batch = 0;
};

// One chunk of a prompt whose audio rows come as a dense matrix (zero on
// text rows) and a keep mask (1 on text rows).
struct ChunkGraph {
  ggml_tensor *input_ids = nullptr, *audio_dense = nullptr, *keep_mask = nullptr, *positions = nullptr,
              *kv_idx = nullptr, *attn_mask = nullptr, *logits = nullptr;
  // Kept for dumps by a whole-prompt graph.
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block0 = nullptr, *block_last = nullptr,
              *before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_chunk = 0, max_n_kv = 0;
};

// T_chunk prompt rows written to the cache rows given and attending to the
// first max_n_kv; the last chunk also gives the logits of its last row. With
// `keep` (a whole prompt with dumps on) every row goes through the final norm
// and the stages are kept. Log lines start with `who`.
ChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int32_t T_chunk, int32_t max_n_kv,
                                            bool use_flash, bool last, bool keep, const char* who);

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                        const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, bool use_flash, bool last_only,
                                        int32_t cache_slot, int32_t slots_per_layer);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                  const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                       const HParams& hp, const causal_lm::KvCache& cache,
                                                       int32_t T_prompt_max, int32_t T_enc_max, int32_t n_batch,
                                                       bool use_flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                 const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t n_batch,
                                                 bool use_flash);

// One utterance of a batched prefill; a null prompt leaves its rows empty.
struct PrefillRows {
  const std::vector<int32_t>* prompt = nullptr;
  const float* audio = nullptr;  // one row of H values for each entry of `at`
  std::vector<int32_t> at;       // the prompt position each audio row takes
};

// Uploads the batched prefill's inputs, T_max rows an utterance: the prompt
// ids, the audio rows in place of their embeddings, the positions and causal
// mask, and each utterance's last prompt row.
void upload_prefill_inputs(const BatchedPrefillGraph& g, const std::vector<PrefillRows>& items, int64_t H,
                           int32_t T_max);

}  // namespace transcribe::audio_lm
