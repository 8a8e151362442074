#include "blocks/decode.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/session.hpp"
#include "ggml.h"

namespace transcribe {
namespace {

class BatchedDecode {
 public:
  BatchedDecode(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build, int32_t n_batch,
                int32_t n_kv, int32_t max_positions)
      : s_(s),
        sched_(sched),
        build_(build),
        n_batch_(static_cast<size_t>(n_batch)),
        n_kv_(n_kv),
        max_positions_(max_positions),
        visible_(ggml_fp32_to_fp16(0.0f)),
        hidden_(ggml_fp32_to_fp16(-INFINITY)),
        tokens_(n_batch_),
        pos_(n_batch_),
        rows_(n_batch_),
        next_(n_batch_) {}

  bool start() {
    if (!build_(n_kv_, io_)) return false;
    mask_.assign(n_batch_ * static_cast<size_t>(n_kv_), hidden_);
    return true;
  }

  bool abort_requested() {
    if (s_->abort_callback && s_->abort_callback(s_->abort_user_data)) {
      s_->was_aborted = true;
      return true;
    }
    return false;
  }

  // Doubles the key/value view until it covers position p (capped).
  bool grow(int32_t p) {
    if (p < n_kv_) return true;
    int64_t wanted = n_kv_;
    while (wanted <= p && wanted < max_positions_) wanted *= 2;
    wanted = std::min<int64_t>(wanted, max_positions_);
    if (wanted == n_kv_) return true;
    const size_t width = static_cast<size_t>(wanted);
    mask_.assign(n_batch_ * width, hidden_);
    for (size_t b = 0; b < n_batch_; ++b)
      for (size_t j = 0; j < static_cast<size_t>(p); ++j) mask_[b * width + j] = visible_;
    n_kv_ = static_cast<int32_t>(wanted);
    return build_(n_kv_, io_);
  }

  bool step(int32_t p) {
    const size_t width = static_cast<size_t>(n_kv_);
    for (size_t b = 0; b < n_batch_; ++b) {
      pos_[b] = p;
      rows_[b] = p;
      mask_[b * width + static_cast<size_t>(p)] = visible_;
    }
    ggml_backend_tensor_set(io_.token_ids, tokens_.data(), 0, n_batch_ * sizeof(int32_t));
    ggml_backend_tensor_set(io_.pos_ids, pos_.data(), 0, n_batch_ * sizeof(int32_t));
    ggml_backend_tensor_set(io_.kv_idx, rows_.data(), 0, n_batch_ * sizeof(int64_t));
    ggml_backend_tensor_set(io_.self_mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched_, io_.graph) != GGML_STATUS_SUCCESS) return false;
    ggml_backend_tensor_get(io_.next_tokens, next_.data(), 0, n_batch_ * sizeof(int32_t));
    ++steps_;
    return true;
  }

  std::vector<int32_t>& tokens() { return tokens_; }
  const std::vector<int32_t>& choices() const { return next_; }
  int32_t steps() const { return steps_; }

 private:
  transcribe_session* s_;
  ggml_backend_sched_t sched_;
  const StepBuilder& build_;
  size_t n_batch_;
  int32_t n_kv_;
  int32_t max_positions_;
  ggml_fp16_t visible_;
  ggml_fp16_t hidden_;
  EncDecStepIO io_;
  std::vector<ggml_fp16_t> mask_;
  std::vector<int32_t> tokens_;
  std::vector<int32_t> pos_;
  std::vector<int64_t> rows_;
  std::vector<int32_t> next_;
  int32_t steps_ = 0;
};

transcribe_status out_of_memory() {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
             "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
             "the batch size.");
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

}  // namespace

transcribe_status decode_batched_greedy(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build,
                                        const std::vector<int32_t>& prompt, int32_t n_prompt, int32_t n_kv_initial,
                                        int32_t max_new_tokens, int32_t max_positions, int32_t eot, int32_t n_batch,
                                        const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& out,
                                        int32_t* n_steps, std::vector<uint8_t>* truncated) {
  // Every prompt position must fit in the view, and every sequence needs its slots.
  if (!s || n_batch < 1 || n_prompt < 1 || static_cast<size_t>(n_prompt) > prompt.size() || n_kv_initial < 1 ||
      n_prompt > max_positions || active.size() < static_cast<size_t>(n_batch) ||
      out.size() < static_cast<size_t>(n_batch))
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

  BatchedDecode d(s, sched, build, n_batch, n_kv_initial, max_positions);
  if (!d.start()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

  const size_t nb = static_cast<size_t>(n_batch);
  std::vector<uint8_t> done(nb), ended(nb, 0);
  std::vector<int32_t> last(nb, 0);
  for (size_t b = 0; b < nb; ++b) done[b] = active[b] == 0;

  auto collect = [&] {
    for (size_t b = 0; b < nb; ++b) {
      if (done[b]) continue;
      int32_t t = d.choices()[b];
      last[b] = t;
      if (t == eot) {
        done[b] = 1;
        ended[b] = 1;
      } else {
        out[b].push_back(t);
      }
    }
  };

  for (int32_t i = 0; i < n_prompt; ++i) {
    if (d.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (!d.grow(i)) return out_of_memory();
    std::fill(d.tokens().begin(), d.tokens().end(), prompt[static_cast<size_t>(i)]);
    if (!d.step(i)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  collect();

  if (max_new_tokens >= 2) {
    const int64_t last_pos = static_cast<int64_t>(n_prompt) + max_new_tokens - 2;
    for (int64_t pos = n_prompt; pos <= last_pos; ++pos) {
      if (d.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
      if (std::all_of(done.begin(), done.end(), [](uint8_t v) { return v != 0; })) break;
      if (pos >= max_positions) break;
      const int32_t p = static_cast<int32_t>(pos);
      if (!d.grow(p)) return out_of_memory();
      for (size_t b = 0; b < nb; ++b) d.tokens()[b] = done[b] ? eot : last[b];
      if (!d.step(p)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      collect();
    }
  }

  if (n_steps) *n_steps = d.steps();
  if (truncated) {
    truncated->assign(nb, 0);
    for (size_t b = 0; b < nb; ++b) (*truncated)[b] = (active[b] != 0 && !ended[b]) ? 1 : 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
