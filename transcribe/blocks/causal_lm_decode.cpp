// Batched greedy generation after a batched prefill: every sequence sits at
// its own position, so each step feeds its own token, row and mask row.
#include <algorithm>
#include <cmath>

#include "blocks/causal_lm.hpp"
#include "core/backend.hpp"
#include "core/session.hpp"

namespace transcribe::causal_lm {

// Runs one graph step for the whole batch per token and appends each new token to out[b]. The
// token left by the prefill is fed in but not appended here. On an abort or a failed compute, out
// keeps the tokens gathered so far, while stats and truncated are not written.
transcribe_status decode_batched(transcribe_session* s, ggml_backend_sched_t sched, const EncDecStepIO& io,
                                 int32_t n_batch, int32_t max_n_kv, int32_t eot, int32_t max_new_tokens,
                                 const BatchState& state, std::vector<std::vector<int32_t>>& out, DecodeStats* stats,
                                 std::vector<uint8_t>* truncated) {
  const auto n = static_cast<size_t>(n_batch);
  std::vector<int32_t> tokens(state.last_token.begin(), state.last_token.begin() + n_batch);
  std::vector<int32_t> pos(state.n_past.begin(), state.n_past.begin() + n_batch);
  std::vector<int64_t> rows(n);
  std::vector<uint8_t> done(n, 1);
  for (size_t b = 0; b < n; ++b) done[b] = state.active[b] != 0 && tokens[b] != eot ? 0 : 1;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(n * static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (size_t b = 0; b < n; ++b) {
    if (state.active[b] == 0 || pos[b] < 0) continue;
    // The row at pos[b] is opened too, because the step stores the current token's key there
    // before attention reads it. Position 7 therefore opens 8 cells, rows 0 to 7.
    const int32_t last = std::min(pos[b], max_n_kv - 1);
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(b * max_n_kv), last + 1, open);
  }
  const int64_t t0 = ggml_time_us();
  int32_t steps = 0;
  std::vector<int32_t> next(n);
  for (;;) {
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
      s->was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // The cache row equals the position; only the type differs, since the row index tensor takes
    // 64-bit values.
    for (size_t b = 0; b < n; ++b) rows[b] = pos[b];
    ggml_backend_tensor_set(io.token_ids, tokens.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io.pos_ids, pos.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io.kv_idx, rows.data(), 0, n * sizeof(int64_t));
    ggml_backend_tensor_set(io.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (backend::sched_compute(sched, io.graph, s->n_threads, s->thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, n * sizeof(int32_t));
    ++steps;
    bool live = false;
    for (size_t b = 0; b < n; ++b) {
      // A finished sequence still takes part in the graph, but its token, position and mask stay
      // frozen, so it only rewrites the same cache row.
      if (state.active[b] == 0 || done[b] != 0) continue;
      const int32_t t = next[b];
      tokens[b] = t;
      out[b].push_back(t);
      const int32_t p = pos[b] + 1;
      pos[b] = p;
      // Opens the row that the next step will write for this sequence; the rows before it are open
      // already.
      if (p < max_n_kv) mask[b * max_n_kv + static_cast<size_t>(p)] = open;
      // The end token itself is appended to out. The length limit counts everything in out[b],
      // including tokens that were there before the call.
      if (t == eot || p >= max_n_kv || static_cast<int32_t>(out[b].size()) >= max_new_tokens)
        done[b] = 1;
      else
        live = true;
    }
    if (!live) break;
  }
  if (stats != nullptr) {
    stats->n_steps = steps;
    stats->elapsed_us = ggml_time_us() - t0;
  }
  if (truncated != nullptr) {
    truncated->assign(n, 0);
    // tokens[b] holds the last token produced, so an active sequence that stopped for lack of
    // cache rows or by the token limit is marked 1.
    for (size_t b = 0; b < n; ++b)
      (*truncated)[b] = state.active[b] != 0 && tokens[b] != eot ? 1 : 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::causal_lm
