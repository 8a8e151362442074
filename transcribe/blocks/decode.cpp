/*
 * Runs a batch of sequences through one step graph, all at the same position, feeding the prompt
 * first and then each sequence's own last choice. For each position the loop checks for an abort,
 * widens the cache view if the position lies outside it, fills in the tokens, computes the graph
 * and lets the policy choose. The mask is the state that ties this together: a step opens its own
 * row, and growth lays the mask out again for the wider view. start must succeed before pass,
 * because it sets the view size and the graph tensors that pass uses.
 */
#include "blocks/decode.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/backend.hpp"
#include "core/session.hpp"
#include "ggml.h"

namespace transcribe {
namespace {

transcribe_status out_of_memory() {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
             "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
             "the batch size.");
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

}  // namespace

void GreedyPolicy::choose(const EncDecStepIO& io, bool, const std::vector<uint8_t>&,
                          const std::vector<std::vector<int32_t>>&, std::vector<int32_t>& choice) {
  // The size of choice sets how much is read, so the caller sizes it to the batch. Entries of
  // finished sequences are overwritten too; collect ignores them.
  ggml_backend_tensor_get(io.next_tokens, choice.data(), 0, choice.size() * sizeof(int32_t));
}

// The mask is added to the attention scores: 0 leaves a row as it is, and minus infinity gives it
// zero weight after the softmax. A negative batch size becomes 0 so that the conversion to size_t
// cannot wrap, and pass then rejects it.
BatchedStepLoop::BatchedStepLoop(transcribe_session* s, ggml_backend_sched_t sched, StepBuilder build,
                                 int32_t n_batch, int32_t max_positions, int32_t eot)
    : s_(s),
      sched_(sched),
      build_(std::move(build)),
      n_batch_(static_cast<size_t>(std::max(n_batch, 0))),
      max_positions_(max_positions),
      eot_(eot),
      visible_(ggml_fp32_to_fp16(0.0f)),
      hidden_(ggml_fp32_to_fp16(-INFINITY)),
      tokens_(n_batch_),
      pos_(n_batch_),
      rows_(n_batch_) {}

bool BatchedStepLoop::start(int32_t n_kv) {
  n_kv_ = n_kv;
  return build_(n_kv_, io_);
}

bool BatchedStepLoop::abort_requested() {
  if (s_->abort_callback && s_->abort_callback(s_->abort_user_data)) {
    s_->was_aborted = true;
    return true;
  }
  return false;
}

// Doubles the key/value view until it covers position p (capped).
bool BatchedStepLoop::grow(int32_t p) {
  if (p < n_kv_) return true;
  // Doubling keeps rebuilds few. With a limit of 448, a view of 64 rows asked for position 64
  // becomes 128, and one of 256 asked for position 256 becomes 448 instead of 512.
  int64_t wanted = n_kv_;
  while (wanted <= p && wanted < max_positions_) wanted *= 2;
  wanted = std::min<int64_t>(wanted, max_positions_);
  if (wanted == n_kv_) return true;
  const size_t width = static_cast<size_t>(wanted);
  // The mask is stored as n_kv entries per sequence, so a new width moves every sequence's start
  // and the old contents cannot be kept. Rows 0 to p-1 are already written and reopened here; step
  // opens row p itself.
  mask_.assign(n_batch_ * width, hidden_);
  for (size_t b = 0; b < n_batch_; ++b)
    for (size_t j = 0; j < static_cast<size_t>(p); ++j) mask_[b * width + j] = visible_;
  n_kv_ = static_cast<int32_t>(wanted);
  return build_(n_kv_, io_);
}

bool BatchedStepLoop::step(int32_t p) {
  const size_t width = static_cast<size_t>(n_kv_);
  for (size_t b = 0; b < n_batch_; ++b) {
    pos_[b] = p;
    rows_[b] = p;
    // Row p must be visible in the step that writes it, since a token also attends to itself.
    // Finished sequences get it as well, which keeps the whole batch in step.
    mask_[b * width + static_cast<size_t>(p)] = visible_;
  }
  ggml_backend_tensor_set(io_.token_ids, tokens_.data(), 0, n_batch_ * sizeof(int32_t));
  ggml_backend_tensor_set(io_.pos_ids, pos_.data(), 0, n_batch_ * sizeof(int32_t));
  ggml_backend_tensor_set(io_.kv_idx, rows_.data(), 0, n_batch_ * sizeof(int64_t));
  ggml_backend_tensor_set(io_.self_mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
  if (backend::sched_compute(sched_, io_.graph, s_->n_threads, s_->thread_choice) != GGML_STATUS_SUCCESS) return false;
  ++steps_;
  return true;
}

transcribe_status BatchedStepLoop::pass(StepPolicy& policy, int32_t n_prompt, int32_t max_new_tokens,
                                        const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& out,
                                        std::vector<uint8_t>& ended) {
  // Every prompt position must fit in the view, and every sequence needs its slots.
  if (n_batch_ < 1 || n_prompt < 1 || n_prompt > max_positions_ || active.size() < n_batch_ ||
      out.size() < n_batch_)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Hides the rows left by an earlier pass, whose view and graph are reused; each step then
  // reveals only what this pass has written.
  mask_.assign(n_batch_ * static_cast<size_t>(n_kv_), hidden_);
  const size_t nb = n_batch_;
  std::vector<uint8_t> done(nb);
  ended.assign(nb, 0);
  std::vector<int32_t> last(nb, 0), choice(nb, 0);
  // An inactive sequence counts as done but never as ended, which lets the caller tell it from one
  // that reached end-of-text.
  for (size_t b = 0; b < nb; ++b) done[b] = active[b] == 0;

  auto collect = [&](bool first) {
    policy.choose(io_, first, done, out, choice);
    for (size_t b = 0; b < nb; ++b) {
      if (done[b]) continue;
      const int32_t t = choice[b];
      last[b] = t;
      if (t == eot_) {
        done[b] = 1;
        ended[b] = 1;
      } else {
        out[b].push_back(t);
      }
    }
  };

  for (int32_t i = 0; i < n_prompt; ++i) {
    if (abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (!grow(i)) return out_of_memory();
    for (size_t b = 0; b < nb; ++b) tokens_[b] = policy.prompt_token(static_cast<int32_t>(b), i);
    if (!step(i)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    policy.after_prompt_step(io_, i);
  }
  collect(true);

  if (max_new_tokens >= 2) {
    // The prompt's last step already gave the first choice, hence the minus 2: a prompt of 3 and a
    // limit of 4 tokens run positions 3 to 5, three more choices. The sum is 64-bit so that a huge
    // limit cannot overflow.
    const int64_t last_pos = static_cast<int64_t>(n_prompt) + max_new_tokens - 2;
    for (int64_t pos = n_prompt; pos <= last_pos; ++pos) {
      if (abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
      if (std::all_of(done.begin(), done.end(), [](uint8_t v) { return v != 0; })) break;
      if (pos >= max_positions_) break;
      const int32_t p = static_cast<int32_t>(pos);
      if (!grow(p)) return out_of_memory();
      // Finished sequences still need some token while others go on; they are fed end-of-text and
      // their choices are dropped.
      for (size_t b = 0; b < nb; ++b) tokens_[b] = done[b] ? eot_ : last[b];
      if (!step(p)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      collect(false);
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_batched_greedy(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build,
                                        const std::vector<int32_t>& prompt, int32_t n_prompt, int32_t n_kv_initial,
                                        int32_t max_new_tokens, int32_t max_positions, int32_t eot, int32_t n_batch,
                                        const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& out,
                                        int32_t* n_steps, std::vector<uint8_t>* truncated) {
  // An initial view of 0 rows is refused because doubling 0 in grow would never reach the wanted
  // position.
  if (!s || n_batch < 1 || n_prompt < 1 || static_cast<size_t>(n_prompt) > prompt.size() || n_kv_initial < 1 ||
      n_prompt > max_positions || active.size() < static_cast<size_t>(n_batch) ||
      out.size() < static_cast<size_t>(n_batch))
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

  BatchedStepLoop loop(s, sched, build, n_batch, max_positions, eot);
  if (!loop.start(n_kv_initial)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  GreedyPolicy policy(prompt);
  std::vector<uint8_t> ended;
  if (transcribe_status st = loop.pass(policy, n_prompt, max_new_tokens, active, out, ended);
      st != TRANSCRIBE_STATUS_OK)
    return st;

  // Both optional outputs are written only after a successful pass; on an error or abort they keep
  // their former values.
  if (n_steps) *n_steps = loop.steps();
  if (truncated) {
    const size_t nb = static_cast<size_t>(n_batch);
    truncated->assign(nb, 0);
    for (size_t b = 0; b < nb; ++b) (*truncated)[b] = (active[b] != 0 && !ended[b]) ? 1 : 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
