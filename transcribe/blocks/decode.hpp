// Decoding a whole batch in lock-step through one step graph that the
// family builds (and rebuilds for a longer key/value view). The loop owns
// the per-sequence state, the prompt feeding, end-of-text and length
// limits, the self-attention mask and the view's growth; a family's policy
// says which tokens the prompt feeds and how each sequence's next token is
// chosen (the graph's own arg-max, or the family's rules on read-back logits).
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
  ggml_tensor* next_tokens = nullptr;  // I32 [n_batch]: each sequence's greedy choice (may be null)
  ggml_cgraph* graph = nullptr;        // allocated in the scheduler
};

// Builds the step graph over the first n_kv cache rows; false when it cannot.
using StepBuilder = std::function<bool(int32_t n_kv, EncDecStepIO& io)>;

class StepPolicy {
 public:
  virtual ~StepPolicy() = default;
  // The token sequence b is fed at prompt position i.
  virtual int32_t prompt_token(int32_t b, int32_t i) const = 0;
  // Runs after the step at prompt position i.
  virtual void after_prompt_step(const EncDecStepIO&, int32_t) {}
  // Writes choice[b] for every sequence whose done flag is 0, after the step
  // just computed; `first` marks the choice after the last prompt step.
  // tokens[b] holds what b chose so far in this pass.
  virtual void choose(const EncDecStepIO& io, bool first, const std::vector<uint8_t>& done,
                      const std::vector<std::vector<int32_t>>& tokens, std::vector<int32_t>& choice) = 0;
};

// The graph's own greedy choice: `next_tokens`, and one prompt for all.
class GreedyPolicy final : public StepPolicy {
 public:
  explicit GreedyPolicy(const std::vector<int32_t>& prompt) : prompt_(prompt) {}
  int32_t prompt_token(int32_t, int32_t i) const override { return prompt_[static_cast<size_t>(i)]; }
  void choose(const EncDecStepIO& io, bool, const std::vector<uint8_t>&, const std::vector<std::vector<int32_t>>&,
              std::vector<int32_t>& choice) override;

 private:
  const std::vector<int32_t>& prompt_;
};

// One step graph and its view, kept across passes (a family may decode the
// same batch again, at another temperature): the view never shrinks.
class BatchedStepLoop {
 public:
  BatchedStepLoop(transcribe_session* s, ggml_backend_sched_t sched, StepBuilder build, int32_t n_batch,
                  int32_t max_positions, int32_t eot);

  // Builds the first graph over n_kv rows; false when the builder fails.
  bool start(int32_t n_kv);

  // One decode: the prompt, then each sequence's last choice, until every
  // sequence chose end-of-text, max_new_tokens choices were made or the
  // positions run out. A sequence whose active byte is 0 is done from the
  // start. Choices (end-of-text excluded) are appended to out[b]; ended[b]
  // is 1 where b chose end-of-text.
  transcribe_status pass(StepPolicy& policy, int32_t n_prompt, int32_t max_new_tokens,
                         const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& out,
                         std::vector<uint8_t>& ended);

  int32_t n_kv() const { return n_kv_; }
  int32_t steps() const { return steps_; }

 private:
  bool abort_requested();
  bool grow(int32_t p);
  bool step(int32_t p);

  transcribe_session* s_;
  ggml_backend_sched_t sched_;
  StepBuilder build_;
  size_t n_batch_;
  int32_t max_positions_;
  int32_t eot_;
  int32_t n_kv_ = 0;
  ggml_fp16_t visible_;
  ggml_fp16_t hidden_;
  EncDecStepIO io_;
  std::vector<ggml_fp16_t> mask_;
  std::vector<int32_t> tokens_;
  std::vector<int32_t> pos_;
  std::vector<int64_t> rows_;
  int32_t steps_ = 0;
};

// The greedy loop in one call: GreedyPolicy over one prompt for every
// sequence, starting from a view of n_kv_initial rows. truncated[b] is 1
// for an active sequence that never chose end-of-text.
transcribe_status decode_batched_greedy(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build,
                                        const std::vector<int32_t>& prompt, int32_t n_prompt, int32_t n_kv_initial,
                                        int32_t max_new_tokens, int32_t max_positions, int32_t eot, int32_t n_batch,
                                        const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& out,
                                        int32_t* n_steps, std::vector<uint8_t>* truncated);

}  // namespace transcribe
