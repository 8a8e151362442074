// Greedy decoding of a whole batch in lock-step through one step graph that
// the family builds (and rebuilds for a longer key/value view).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe {

// The tensors of one batched decoder step graph.
struct EncDecStepIO {
  ggml_tensor* token_ids = nullptr;    // I32 [n_batch]
  ggml_tensor* pos_ids = nullptr;      // I32 [n_batch]
  ggml_tensor* kv_idx = nullptr;       // I64 [n_batch]: cache row written by this step
  ggml_tensor* self_mask = nullptr;    // F16 [n_kv, n_batch]: additive self-attention mask
  ggml_tensor* next_tokens = nullptr;  // I32 [n_batch]: each sequence's greedy choice
  ggml_cgraph* graph = nullptr;        // allocated in the scheduler
};

// Builds the step graph over the first n_kv cache rows; false when it cannot.
using StepBuilder = std::function<bool(int32_t n_kv, EncDecStepIO& io)>;

// Feeds the prompt to every sequence, then each sequence's last choice, until
// every sequence chose end-of-text, max_new_tokens choices were made or the
// positions run out. Chosen tokens (end-of-text excluded) go to out[b].
transcribe_status decode_batched_greedy(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build,
                                        const std::vector<int32_t>& prompt, int32_t n_prompt, int32_t n_kv_initial,
                                        int32_t max_new_tokens, int32_t max_positions, int32_t eot, int32_t n_batch,
                                        const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& out,
                                        int32_t* n_steps, std::vector<uint8_t>* truncated);

}  // namespace transcribe
