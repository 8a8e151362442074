// Moonshine graphs on the CPU backend against a plain forward pass of the same tiny network.
#include "moonshine/graphs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "support/batched_steps.hpp"
#include "support/log_capture.hpp"
#include "support/moonshine_cpu.hpp"

namespace transcribe::moonshine {
namespace {

using test::Compute;
using test::Spec;
using test::kBos;

// Runs the encoder graph, the decoder graph built for each token, the reusable step graph and the
// batched step, and compares them with a reference forward pass over the same random weights. The
// hyperparameters come from the same Spec as the weights, so a test sets the Spec before it builds
// the network. Decoder graphs read the encoder output only through the cache, so the cross part is
// filled before the first token. Self-attention rows pile up in that cache, so tokens are decoded
// in order from position 0.
struct Net {
  Spec spec;
  test::WeightMap weights;
  HParams hp;
  explicit Net(Spec s) : spec(s), weights(test::make_weights(s)), hp(test::make_hparams(s)) {}
};

// Builds a graph for exactly this many samples and numbers its frames from 0. A graph without an
// output gives an empty vector, which the caller's size check catches.
std::vector<float> encode(const Weights& w, const HParams& hp, const std::vector<float>& pcm, bool flash) {
  Compute c;
  EncoderGraph g = build_encoder(c.ctx, w, hp, static_cast<int32_t>(pcm.size()), flash);
  std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
  std::iota(pos.begin(), pos.end(), 0);
  c.run(g.graph, [&] {
    test::set(g.audio, pcm);
    test::set(g.pos, pos);
  });
  return g.output != nullptr ? test::get(g.output) : std::vector<float>{};
}

// Picks the best token of one row of V logits; on a tie the lowest id wins.
int32_t argmax_of(const test::Vec& logits, int32_t V, size_t row) {
  const auto b = logits.begin() + static_cast<std::ptrdiff_t>(row * V);
  return static_cast<int32_t>(std::max_element(b, b + V) - b);
}

// Head widths of 8: unpadded, and padded to 16 (the padded result must not change).
std::vector<std::pair<bool, int32_t>> variants() { return {{false, 0}, {true, 0}, {false, 16}, {true, 16}}; }

TEST(MoonshineGraphs, EncoderMatchesReference) {
  for (auto [flash, pad] : variants()) {
    SCOPED_TRACE(testing::Message() << "flash " << flash << " pad " << pad);
    Spec s;
    s.pad = pad;
    Net n(s);
    test::Bound b(n.weights, n.hp);
    const auto pcm = test::test_audio(100);
    const auto out = encode(b.w, n.hp, pcm, flash);
    // With kernels 7, 3, 3 and strides 3, 2, 2, the 100 samples become 32, then 15, then 7 frames.
    ASSERT_EQ(encoder_frames(n.hp, 100), 7);
    ASSERT_EQ(out.size(), size_t{7} * s.D);
    test::expect_close(out, test::ref_encoder(n.weights, s, pcm), 1e-4);
  }
}

TEST(MoonshineGraphs, ShortestInputGivesOneFrameAndOneLessIsRefused) {
  Net n{Spec{}};
  // k0 + s0·((k1 − 1) + s1·(k2 − 1)) = 7 + 3·(2 + 2·2)
  EXPECT_EQ(encoder_frames(n.hp, 25), 1);
  // Seven samples give one frame after the first convolution, too few for the next kernel of 3;
  // the count is 0 and not negative.
  EXPECT_EQ(encoder_frames(n.hp, 7), 0);
  test::Bound b(n.weights, n.hp);
  whisper::test::LogCapture log;
  Compute c;
  // 24 samples give 6 frames, then 2, and the last kernel needs 3.
  EncoderGraph g = build_encoder(c.ctx, b.w, n.hp, 24, true);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=24 produces T_enc<=0)"));
}

// Fills a single-sequence cache's cross keys and values from the reference encoder output.
void fill_cross(KvCache& kv, const Weights& w, const HParams& hp, const test::Vec& enc, int32_t T) {
  // The scratch context goes away on return, but the keys and values stay, because the graph
  // writes them into the cache's own memory.
  Compute c;
  encdec::CrossKvGraph g = encdec::build_cross_kv(c.ctx, decoder_stack(w, hp), kv, T, "dec.encoder_out");
  // The reference output is converted to float to match the input tensor, and must hold exactly T
  // frames or the size check in `set` fails.
  c.run(g.graph, [&] { test::set(g.encoder_out, std::vector<float>(enc.begin(), enc.end())); });
}

TEST(MoonshineGraphs, DecoderTokenByTokenMatchesReference) {
  const std::vector<int32_t> tokens{1, 5, 7, 3, 9};
  for (auto [flash, pad] : variants()) {
    SCOPED_TRACE(testing::Message() << "flash " << flash << " pad " << pad);
    Spec s;
    s.pad = pad;
    Net n(s);
    test::Bound b(n.weights, n.hp);
    const auto enc = test::ref_encoder(n.weights, s, test::test_audio(100));
    // One reference pass over all five tokens serves every step, since a causal decoder's row i
    // depends only on tokens 0 to i.
    const auto want = test::ref_decoder(n.weights, s, enc, tokens);
    KvCache kv;
    ASSERT_TRUE(kv.init(test::cpu_backend(), s.max_pos, 7, s.D, s.Ld, GGML_TYPE_F32));
    fill_cross(kv, b.w, n.hp, enc, 7);
    for (int32_t i = 0; i < static_cast<int32_t>(tokens.size()); ++i) {
      // A new context and graph for each token: what carries over from one token to the next lives
      // in `kv` alone.
      Compute c;
      encdec::DecoderGraph g = encdec::build_decoder_kv(c.ctx, decoder_stack(b.w, n.hp), kv, 1, i, 7, true, flash);
      // A single token has no later token to hide, so the graph has no mask input to fill.
      ASSERT_EQ(g.causal_mask, nullptr);
      c.run(g.graph, [&] {
        test::set(g.token_ids, std::vector<int32_t>{tokens[static_cast<size_t>(i)]});
        test::set(g.pos_ids, std::vector<int32_t>{i});
      });
      // Compares one row of the reference: with 12 tokens in the vocabulary, token 3 is checked
      // against elements 36 to 47.
      test::expect_close(test::get(g.logits), want, 1e-4, static_cast<size_t>(i) * s.V);
      int32_t am = -1;
      ggml_backend_tensor_get(g.argmax, &am, 0, sizeof am);
      EXPECT_EQ(am, argmax_of(want, s.V, static_cast<size_t>(i)));
    }
    kv.reset();
  }
}

TEST(MoonshineGraphs, DecoderOverSeveralTokensWithCausalMask) {
  Net n{Spec{}};
  test::Bound b(n.weights, n.hp);
  const std::vector<int32_t> tokens{1, 4, 6};
  const auto enc = test::ref_encoder(n.weights, n.spec, test::test_audio(100));
  const auto want = test::ref_decoder(n.weights, n.spec, enc, tokens);
  KvCache kv;
  ASSERT_TRUE(kv.init(test::cpu_backend(), 16, 7, 16, 2, GGML_TYPE_F32));
  fill_cross(kv, b.w, n.hp, enc, 7);
  Compute c;
  // Three tokens at once from position 0. The `false` makes the graph return log-probabilities
  // where the token-by-token test, passing `true`, gets raw logits.
  encdec::DecoderGraph g = encdec::build_decoder_kv(c.ctx, decoder_stack(b.w, n.hp), kv, 3, 0, 7, false, true);
  ASSERT_NE(g.causal_mask, nullptr);
  // Row i is the token that looks, column j the one looked at: row 1 reads 0, 0, minus infinity.
  std::vector<float> mask(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) mask[static_cast<size_t>(i * 3 + j)] = j <= i ? 0.0f : -INFINITY;
  c.run(g.graph, [&] {
    test::set(g.token_ids, tokens);
    test::set(g.pos_ids, std::vector<int32_t>{0, 1, 2});
    test::set(g.causal_mask, mask);
  });
  // Log-probabilities: the raw logits less their log-sum-exp.
  test::Vec logp = want;
  for (int r = 0; r < 3; ++r) {
    // The maximum is taken out before the exponentials and added back after the logarithm, so
    // large logits cannot overflow: two logits of 1000 sum to 1000 + log 2, while exp(1000) is
    // already infinite in a double.
    double mx = -1e300, sum = 0;
    for (int v = 0; v < 12; ++v) mx = std::max(mx, want[static_cast<size_t>(r * 12 + v)]);
    for (int v = 0; v < 12; ++v) sum += std::exp(want[static_cast<size_t>(r * 12 + v)] - mx);
    for (int v = 0; v < 12; ++v) logp[static_cast<size_t>(r * 12 + v)] -= mx + std::log(sum);
  }
  test::expect_close(test::get(g.logits), logp, 1e-4);
  kv.reset();
}

TEST(MoonshineGraphs, StepGraphFollowsReference) {
  for (auto [flash, pad] : variants()) {
    SCOPED_TRACE(testing::Message() << "flash " << flash << " pad " << pad);
    Spec s;
    s.pad = pad;
    Net n(s);
    test::Bound b(n.weights, n.hp);
    const auto enc = test::ref_encoder(n.weights, s, test::test_audio(100));
    KvCache kv;
    ASSERT_TRUE(kv.init(test::cpu_backend(), 16, 7, s.D, s.Ld, GGML_TYPE_F32));
    fill_cross(kv, b.w, n.hp, enc, 7);
    Compute c;
    // One graph serves every position, so its window covers all 16 cache rows from the start and
    // the mask decides which of them count.
    encdec::StepGraph g = encdec::build_step_graph(c.ctx, decoder_stack(b.w, n.hp), kv, 16, 7, flash);
    ASSERT_NE(g.graph, nullptr);
    // Allocated once, outside the loop; `Compute::run` would allocate again at each step.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(c.alloc, g.graph));
    std::vector<int32_t> tokens{kBos};
    for (int32_t p = 0; p < 6; ++p) {
      test::set(g.token_id, std::vector<int32_t>{tokens.back()});
      test::set(g.pos_id, std::vector<int32_t>{p});
      // Names the cache row this step writes; the tensor takes 64-bit indices, so a vector of
      // int32_t would fail the size check.
      test::set(g.kv_idx, std::vector<int64_t>{p});
      // Opens the rows written so far and the current one: at p = 2, rows 0 to 2 are open and the
      // 13 rows not yet written are hidden.
      test::set(g.mask, test::f16_mask(16, p + 1, 1));
      ASSERT_EQ(ggml_backend_graph_compute(test::cpu_backend(), g.graph), GGML_STATUS_SUCCESS);
      int32_t next = -1;
      ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
      // The reference decodes the whole prefix again, and its last row, p, is the one this step
      // must match.
      const auto want = test::ref_decoder(n.weights, s, enc, tokens);
      ASSERT_EQ(next, argmax_of(want, s.V, static_cast<size_t>(p))) << "position " << p;
      // The graph's own choice becomes the next input, for the reference as well, so both always
      // see the same prefix.
      tokens.push_back(next);
    }
    kv.reset();
  }
}

TEST(MoonshineGraphs, BatchedStepMatchesEachUtterance) {
  // Only the padding varies here, because the batched builder refuses to work without flash
  // attention.
  for (int32_t pad : {0, 16}) {
    SCOPED_TRACE(testing::Message() << "pad " << pad);
    Spec s;
    s.pad = pad;
    Net n(s);
    test::Bound b(n.weights, n.hp);
    // 100 and 61 samples give 7 and 4 frames, so the batch holds utterances of unequal length, and
    // each has to match its own reference decoded alone.
    const std::vector<test::Vec> enc{test::ref_encoder(n.weights, s, test::test_audio(100, 5)),
                                     test::ref_encoder(n.weights, s, test::test_audio(61, 9))};
    transcribe::test::expect_batched_steps_follow(
        decoder_stack(b.w, n.hp), enc, {7, 4}, 16, s.V, 5, kBos,
        [&](size_t i, const std::vector<int32_t>& tokens) { return test::ref_decoder(n.weights, s, enc[i], tokens); });
  }
}

// Logits of each token decoded one at a time over `kv`, or of each step of the step graph.
std::vector<std::vector<float>> decode_each(const Net& n, const Weights& w, KvCache& kv, const test::Vec& enc,
                                            const std::vector<int32_t>& tokens, bool flash, bool step) {
  fill_cross(kv, w, n.hp, enc, 7);
  std::vector<std::vector<float>> out;
  Compute c;
  encdec::StepGraph sg;
  if (step) {
    sg = encdec::build_step_graph(c.ctx, decoder_stack(w, n.hp), kv, 16, 7, flash);
    // Failures return what has been collected so far; the caller compares the number of rows with
    // the number of tokens.
    if (sg.graph == nullptr || !ggml_gallocr_alloc_graph(c.alloc, sg.graph)) return out;
  }
  for (int32_t i = 0; i < static_cast<int32_t>(tokens.size()); ++i) {
    // The tokens are given and not chosen from the logits, so runs over different caches stay
    // comparable row by row.
    const std::vector<int32_t> token{tokens[static_cast<size_t>(i)]};
    if (step) {
      test::set(sg.token_id, token);
      test::set(sg.pos_id, std::vector<int32_t>{i});
      test::set(sg.kv_idx, std::vector<int64_t>{i});
      test::set(sg.mask, test::f16_mask(16, i + 1, 1));
      if (ggml_backend_graph_compute(test::cpu_backend(), sg.graph) != GGML_STATUS_SUCCESS) return out;
      out.push_back(test::get(sg.logits));
      continue;
    }
    // Separate from `c`, which holds the step graph for the whole loop; this one lasts for a
    // single token.
    Compute t;
    encdec::DecoderGraph g = encdec::build_decoder_kv(t.ctx, decoder_stack(w, n.hp), kv, 1, i, 7, true, flash);
    t.run(g.graph, [&] {
      test::set(g.token_ids, token);
      test::set(g.pos_ids, std::vector<int32_t>{i});
    });
    out.push_back(test::get(g.logits));
  }
  return out;
}

// A cache that keeps its rows and frames padded ahead gives the very same logits
// as padding every row again at each token, for either cache type and either
// attention path; the step graph reads its padded frames and rows alike, and
// with flash attention, which passes over the keys it masks, gives the logits
// of the graph built for each token.
TEST(MoonshineGraphs, PaddedCopiesOfTheCacheChangeNoLogit) {
  // The heads are 8 wide, so a multiple of 16 makes padding necessary; without it there would be
  // nothing to keep ahead.
  Spec s;
  s.pad = 16;
  Net n(s);
  test::Bound b(n.weights, n.hp);
  const auto enc = test::ref_encoder(n.weights, s, test::test_audio(100));
  const std::vector<int32_t> tokens{1, 5, 7, 3, 9, 4};
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16})
    for (bool flash : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << ggml_type_name(type) << " flash " << flash);
      auto decode = [&](bool padded, bool step) {
        // Each run gets a fresh cache, so no rows of an earlier run can leak into it.
        KvCache kv;
        EXPECT_TRUE(kv.init(test::cpu_backend(), 16, 7, s.D, s.Ld, type));
        if (padded) {
          // Widened while still empty, before `decode_each` fills the cross part and decodes.
          EXPECT_TRUE(kv.widen(test::cpu_backend(), s.Ld, s.H, 16));
        }
        auto out = decode_each(n, b.w, kv, enc, tokens, flash, step);
        kv.reset();
        return out;
      };
      const auto want = decode(false, false);
      // Two failed runs would both be empty and compare equal, so the row count is checked before
      // the comparison.
      ASSERT_EQ(want.size(), tokens.size());
      // Exact equality, with no tolerance: keeping the padding ahead must not alter a single bit.
      EXPECT_EQ(decode(true, false), want);
      const auto step = decode(false, true);
      ASSERT_EQ(step.size(), tokens.size());
      EXPECT_EQ(decode(true, true), step);
      // Without flash attention the step graph is compared only with itself, with and without
      // padded copies.
      if (flash) {
        EXPECT_EQ(step, want);
      }
    }
  // Only a one-sequence cache keeps padded copies, and only once.
  KvCache kv;
  ASSERT_TRUE(kv.init_batched(test::cpu_backend(), 16, 7, s.D, s.Ld, 2, GGML_TYPE_F32));
  EXPECT_FALSE(kv.widen(test::cpu_backend(), s.Ld, s.H, 16));
  // A refused `widen` leaves no padded tensors behind in the view.
  EXPECT_EQ(kv.view().k_cross_wide, nullptr);
  kv.reset();
  // After `reset` the same object can be set up again, this time for one sequence.
  ASSERT_TRUE(kv.init(test::cpu_backend(), 16, 7, s.D, s.Ld, GGML_TYPE_F32));
  ASSERT_TRUE(kv.widen(test::cpu_backend(), s.Ld, s.H, 16));
  EXPECT_FALSE(kv.widen(test::cpu_backend(), s.Ld, s.H, 16));
  kv.reset();
  EXPECT_EQ(kv.view().k_self_wide, nullptr);
}

TEST(MoonshineGraphs, BuildersRefuseWhatDoesNotFit) {
  Net n{Spec{}};
  test::Bound b(n.weights, n.hp);
  KvCache kv;
  ASSERT_TRUE(kv.init(test::cpu_backend(), 16, 7, 16, 2, GGML_TYPE_F32));
  whisper::test::LogCapture log;
  Compute c;
  // The cache has 16 rows, so a window of 17 is one too many. Builders refuse by returning a null
  // graph and logging the reason.
  EXPECT_EQ(encdec::build_step_graph(c.ctx, decoder_stack(b.w, n.hp), kv, 17, 7, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  // One token at position 16 needs 17 rows; position 15 is the last that fits.
  EXPECT_EQ(encdec::build_decoder_kv(c.ctx, decoder_stack(b.w, n.hp), kv, 1, 16, 7, true, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine decoder_kv: n_kv=17 exceeds n_ctx=16"));
  EXPECT_EQ(encdec::build_step_graph_batched(c.ctx, decoder_stack(b.w, n.hp), kv, 16, 7, 1, false).graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine step(batched): requires flash path"));
  kv.reset();
}

TEST(MoonshineGraphs, RotaryAndPaddingWidths) {
  // 36 × 0.9 = 32.4 gives 32, and 8 × 0.9 = 7.2 gives 6: the result is rounded down to an even
  // number, as rotary embedding turns dimensions in pairs.
  EXPECT_EQ(encdec::rotary_dims(36, 0.9f), 32);
  EXPECT_EQ(encdec::rotary_dims(8, 0.9f), 6);
  // Rounds up to the next multiple, so 36 becomes 64; a multiple of 0 means no padding.
  EXPECT_EQ(encdec::padded_head(36, 32), 64);
  EXPECT_EQ(encdec::padded_head(36, 0), 36);
}

}  // namespace
}  // namespace transcribe::moonshine
