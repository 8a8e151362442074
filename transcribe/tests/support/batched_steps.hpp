// The batched decoder step of the encoder-decoder families against a
// reference: every sequence's choice at every step must be the reference's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "blocks/encdec_decoder_graphs.hpp"
#include "support/cpu_graphs.hpp"

namespace transcribe::test {

// Raw logits [n][V] of a causal decode of `tokens` for sequence i.
using ReferenceLogits = std::function<std::vector<double>(size_t i, const std::vector<int32_t>& tokens)>;

// frames[i] holds T[i] rows of the decoder's width; the cache has n_kv rows a sequence.
inline void expect_batched_steps_follow(const encdec::DecoderStack& d, const std::vector<std::vector<double>>& frames,
                                        const std::vector<int32_t>& T, int32_t n_kv, int32_t V, int32_t steps,
                                        int32_t start, const ReferenceLogits& reference) {
  const auto n = static_cast<int32_t>(frames.size());
  // Sequences share one graph, so each gets room for the longest. There must be at least one, as
  // the iterator is dereferenced.
  const int32_t T_max = *std::max_element(T.begin(), T.end());
  // ASSERT returns early on failure, so the destructor is what releases the cache on every way
  // out.
  struct Cache : encdec::DecoderKvCache {
    ~Cache() { reset(); }
  } kv;
  ASSERT_TRUE(kv.init_batched(cpu_backend(), n_kv, T_max, d.shape.D, static_cast<int32_t>(d.layers->size()), n,
                              GGML_TYPE_F32));
  {
    Compute c;
    encdec::CrossKvGraph g = encdec::build_cross_kv_batched(c.ctx, d, kv, T_max, n);
    const size_t slot = static_cast<size_t>(T_max) * d.shape.D;
    // Sequence i starts at row i * T_max, and a shorter one leaves zero rows behind it. With T =
    // {3, 5}, sequence 1 starts at row 5 and rows 3 and 4 are padding.
    std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < frames.size(); ++i)
      std::copy(frames[i].begin(), frames[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * slot));
    c.run(g.graph, [&] { set(g.encoder_out, packed); });
  }
  Compute c;
  // One graph serves all the steps; the loop only rewrites its inputs, and the cache carries
  // earlier steps forward.
  encdec::BatchedStepGraph g = encdec::build_step_graph_batched(c.ctx, d, kv, n_kv, T_max, n, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(ggml_gallocr_alloc_graph(c.alloc, g.graph));
  // Minus infinity shuts a frame out and zero lets it in, so padding is never attended to. For T =
  // {3, 5}, only entries 3 and 4 stay shut.
  std::vector<ggml_fp16_t> cross(static_cast<size_t>(T_max) * n, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < frames.size(); ++i)
    for (int32_t t = 0; t < T[i]; ++t) cross[i * T_max + static_cast<size_t>(t)] = ggml_fp32_to_fp16(0.0f);
  set(g.cross_mask, cross);
  std::vector<std::vector<int32_t>> tokens(frames.size(), std::vector<int32_t>{start});
  for (int32_t p = 0; p < steps; ++p) {
    std::vector<int32_t> last, pos(frames.size(), p);
    for (const auto& t : tokens) last.push_back(t.back());
    // Step p opens cache rows 0 to p, including the row that kv_idx p writes in this step. Steps
    // must therefore not exceed n_kv.
    std::vector<ggml_fp16_t> self(static_cast<size_t>(n_kv) * n, ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < frames.size(); ++i)
      std::fill_n(self.begin() + static_cast<std::ptrdiff_t>(i * n_kv), p + 1, ggml_fp32_to_fp16(0.0f));
    set(g.token_ids, last);
    set(g.pos_ids, pos);
    set(g.kv_idx, std::vector<int64_t>(frames.size(), p));
    set(g.self_mask, self);
    ASSERT_EQ(ggml_backend_graph_compute(cpu_backend(), g.graph), GGML_STATUS_SUCCESS);
    std::vector<int32_t> next(frames.size());
    ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::vector<double> want = reference(i, tokens[i]);
      // The reference returns a row of V logits for each token so far, and tokens[i] holds p + 1
      // of them, so the newest row starts at p * V.
      const auto row = want.begin() + static_cast<std::ptrdiff_t>(p) * V;
      ASSERT_EQ(next[i], static_cast<int32_t>(std::max_element(row, row + V) - row))
          << "sequence " << i << " step " << p;
      // The choice has just been matched to the reference, so both sides decode the same tokens at
      // the next step.
      tokens[i].push_back(next[i]);
    }
  }
}

}  // namespace transcribe::test
