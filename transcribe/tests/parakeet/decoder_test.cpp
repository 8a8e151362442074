// The transducer's predictor and joint graphs against products summed in
// double, and the greedy searches over them on one thread and on several.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder_fixture.hpp"
#include "parakeet/decoder_graphs.hpp"

namespace transcribe::parakeet::test {
namespace {

// Frames lie one after another, D values each, and the seed alone fixes them, so the graph and the
// reference can be given identical input.
std::vector<float> encoder_output(int32_t T, int32_t D, uint32_t seed) {
  std::vector<float> e(static_cast<size_t>(T) * D);
  Lcg rng{seed};
  for (float& v : e) v = static_cast<float>(rng.next());
  return e;
}

// The bound is absolute up to a magnitude of 1 and relative beyond it: with tol 1e-5, a wanted
// 0.01 allows 1e-5 and a wanted 40 allows 4e-4. A failed assertion returns from this helper only,
// so the caller goes on to its next comparison.
void expect_near(const float* got, const float* want, int32_t n, double tol) {
  for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << i;
}

TEST(ParakeetDecoderGraphs, StepsMatchProductsSummedInDouble) {
  struct Case {
    DecoderSpec spec;
    int32_t threads;
  };
  // The hidden sizes 5, 13 and 33 are not multiples of four or eight, so a vectorised product also
  // has to handle leftover elements.
  const Case cases[] = {
      {{.D = 3, .H = 5, .J = 7, .V = 9, .layers = 2, .activation = "relu"}, 1},
      {{.D = 6, .H = 13, .J = 11, .V = 17, .layers = 1, .activation = "sigmoid"}, 3},
      {{.D = 5, .H = 33, .J = 9, .V = 7, .layers = 3, .durations = {}, .activation = "tanh"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.activation);
    MadeDecoder m(c.spec);
    ASSERT_EQ(m.status, TRANSCRIBE_STATUS_OK);
    const Decoder& d = m.decoder;
    const int32_t T = 4, L = c.spec.layers, H = c.spec.H;
    const std::vector<float> enc = encoder_output(T, c.spec.D, 9);
    GraphSteps graph;
    double proj_ms = 0;
    ASSERT_EQ(graph.init(d, c.threads, enc.data(), T, c.spec.D, "", proj_ms), TRANSCRIBE_STATUS_OK);
    ScalarSteps ref(d, enc.data(), T);
    LstmState in, got, want;
    init_lstm_state(in, L, H);
    init_lstm_state(got, L, H);
    init_lstm_state(want, L, H);
    // No token, a token, the blank, one past the table (as no token): each step from the last one's state.
    for (int32_t token : {-1, 0, c.spec.V - 1, c.spec.V}) {
      SCOPED_TRACE(token);
      // Both predictors read the same `in` and write to separate states. The reference's state
      // becomes the next `in`, so a rounding difference in the graph cannot build up from token to
      // token.
      const float* g = graph.predictor(token, in, got);
      const float* r = ref.predictor(token, in, want);
      ASSERT_NE(g, nullptr);
      for (int32_t l = 0; l < L; ++l) {
        expect_near(got.h[l].data(), want.h[l].data(), H, 1e-5);
        expect_near(got.c[l].data(), want.c[l].data(), H, 1e-5);
      }
      for (int32_t t = 0; t < T; ++t) {
        // Both joints take the reference predictor's output, so a mismatch here belongs to the
        // joint and not to the predictor before it.
        const std::vector<float> top(r, r + H);
        const float* lg = graph.joint(t, top.data());
        ASSERT_NE(lg, nullptr);
        const std::vector<float> lgv(lg, lg + d.joint.N);
        expect_near(lgv.data(), ref.joint(t, top.data()), d.joint.N, 1e-5);
      }
      in = want;
    }
  }
}

// Sizes where tokens, durations and blanks all occur.
DecoderSpec searched(bool tdt) {
  DecoderSpec s{.D = 16, .H = 24, .J = 20, .V = 31, .layers = 2, .durations = {0, 1, 2, 3, 4}, .max_symbols = 4,
                .scale = 1.5f, .seed = 21};
  if (!tdt) s.durations.clear();
  return s;
}

TEST(ParakeetDecoderGraphs, SearchesGiveTheReferenceTokensOnOneThreadAndOnFour) {
  for (bool tdt : {true, false}) {
    SCOPED_TRACE(tdt ? "tdt" : "rnnt");
    const DecoderSpec s = searched(tdt);
    MadeDecoder m(s);
    ASSERT_EQ(m.status, TRANSCRIBE_STATUS_OK);
    const int32_t T = 60;
    const std::vector<float> enc = encoder_output(T, s.D, 4);
    std::vector<DecodedToken> one, four, ref;
    auto decode = tdt ? decode_tdt : decode_rnnt;
    ASSERT_EQ(decode(m.decoder, enc.data(), T, s.D, 1, one), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(decode(m.decoder, enc.data(), T, s.D, 4, four), TRANSCRIBE_STATUS_OK);
    ScalarSteps steps(m.decoder, enc.data(), T);
    LstmState committed;
    init_lstm_state(committed, s.layers, s.H);
    // -1 stands for no previous token, the same value the predictor test passes for its first
    // step.
    int32_t k_last = -1, iters = 0;
    SearchTiming tm;
    ASSERT_EQ(greedy_search(m.decoder, tdt, T, steps, committed, k_last, 0, false, ref, tm, iters),
              TRANSCRIBE_STATUS_OK);
    // Without at least six tokens the loop below could pass while comparing almost nothing.
    ASSERT_GT(ref.size(), 5u);
    ASSERT_EQ(one.size(), ref.size());
    ASSERT_EQ(four.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(one[i].id, ref[i].id);
      EXPECT_EQ(one[i].frame, ref[i].frame);
      EXPECT_EQ(one[i].duration, ref[i].duration);
      // The reference sums in another precision, so its confidence is only close. Between one
      // thread and four the confidence must be equal, since splitting the work may not change even
      // the rounding.
      EXPECT_NEAR(one[i].confidence, ref[i].confidence, 1e-4);
      EXPECT_EQ(four[i].id, one[i].id);
      EXPECT_EQ(four[i].frame, one[i].frame);
      EXPECT_EQ(four[i].duration, one[i].duration);
      EXPECT_EQ(four[i].confidence, one[i].confidence);
    }
  }
}

}  // namespace
}  // namespace transcribe::parakeet::test
