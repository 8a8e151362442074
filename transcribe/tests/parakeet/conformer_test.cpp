// The FastConformer builders against plain forward passes of the same tiny
// networks: blocks (context limits, kernels, caches, batches) and the front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "layer.hpp"
#include "support/parakeet_harness.hpp"
#include "transcribe.h"

namespace transcribe::conformer::test {
namespace {

// Graph builders are held to a reference that computes the same network plainly. A test fills a
// Bank with named seeded tensors, builds a graph from them with build_block, build_pre_encode or
// build_rel_pos_attention, runs it in Compute, and compares the output with RefLayer or
// ref::front. The reference looks its weights and inputs up in the same Bank by name, so the names
// passed to make_layer, frames and make_front must match those it reads. Two tests run no graph
// and check instead that a wrong shape gives null and one exact message.
constexpr double kTol = 1e-4;

// T frames of D values as [D, T]: the same frame-major order.
ggml_tensor* frames(Bank& b, const std::string& name, int D, int T, int N = 1) {
  // ggml puts the fastest dimension first, so frame t starts at value t * D and sequence i at i *
  // D * T. That is the order rows() passes on to the reference unchanged.
  return b.add(name, {D, T, N}, 1.0);
}

// By default this takes the whole tensor: the huge n is cut to what is left after from. The
// subtraction is unsigned, so from must not go past the end.
ref::Vec rows(const Bank& b, const std::string& name, size_t from = 0, size_t n = SIZE_MAX) {
  const auto& v = b[name];
  n = std::min(n, v.size() - from);
  return ref::Vec(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// Copies only the shape and the kind of convolution norm; the other fields keep their BlockConfig
// defaults until a test sets them. The bias switch is not copied, because it reaches the block
// through the weights that make_layer creates from the same spec.
BlockConfig config(const LayerSpec& s) {
  BlockConfig c;
  c.d_model = s.D;
  c.n_head = s.H;
  c.conv_kernel = s.K;
  c.conv_norm_kind = s.layer_norm_conv ? 1 : 0;
  return c;
}

struct KernelCase {
  bool direct_pw, direct_dw, layer_norm_conv, bias;
};

TEST(ConformerBlock, UnlimitedSquareAttentionMatchesReferenceUnderEveryKernelSwitch) {
  // The four cases cover the four pairs of direct_pw and direct_dw once each, two with layer norm
  // and two without. The third is the one without biases.
  const KernelCase cases[] = {{false, false, false, true}, {true, true, false, true},
                              {true, false, true, false},  {false, true, true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.direct_pw << k.direct_dw << k.layer_norm_conv << k.bias);
    LayerSpec s;
    s.layer_norm_conv = k.layer_norm_conv;
    s.bias = k.bias;
    Bank b;
    const int T = 7;
    LayerWeights w = make_layer(b, "l.", s);
    ggml_tensor* x = frames(b, "x", s.D, T);
    // Offsets between two of T frames run from T - 1 down to -(T - 1), which makes 2T - 1 rows: 13
    // for T = 7. The same bounds go to the reference below.
    ggml_tensor* pos = frames(b, "pos", s.D, 2 * T - 1);
    BlockConfig c = config(s);
    c.direct_pw = k.direct_pw;
    c.direct_dw = k.direct_dw;
    Compute comp;
    ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
    ASSERT_TRUE(comp.run({out}));
    RefLayer r{b, "l.", s};
    // Padding (K - 1) / 2 on both sides keeps the frame count for an odd K. Later tests with the
    // default spec write this value as a literal 2, so a new default K in LayerSpec must change
    // them too.
    const int P = (s.K - 1) / 2;
    expect_close(get(out), r.forward(rows(b, "x"), {}, rows(b, "pos"), T - 1, -(T - 1), T - 1, P, P), kTol);
  }
}

TEST(ConformerBlock, LimitedContextShapesTheWindowAndCausalConvPadsOnTheLeft) {
  LayerSpec s;
  s.layer_norm_conv = true;
  Bank b;
  const int T = 10, L = 3, R = 0;
  LayerWeights w = make_layer(b, "l.", s);
  ggml_tensor* x = frames(b, "x", s.D, T);
  // A limited window needs one row per offset inside it, here 3, 2, 1 and 0, whatever T is. Frame
  // 9 then attends to frames 6 to 9, and frame 0 only to itself.
  ggml_tensor* pos = frames(b, "pos", s.D, L + R + 1);
  BlockConfig c = config(s);
  c.att_context_left = L;
  c.att_context_right = R;
  // With K - 1 frames of padding on the left and none on the right, T frames still come out and
  // none depends on a later one.
  c.conv_pad_left = s.K - 1;
  c.conv_pad_right = 0;
  Compute comp;
  ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
  ASSERT_TRUE(comp.run({out}));
  RefLayer r{b, "l.", s};
  expect_close(get(out), r.forward(rows(b, "x"), {}, rows(b, "pos"), L, -R, L, s.K - 1, 0), kTol);
}

TEST(ConformerBlock, ConvPaddingWithOneNegativeSideIsSymmetric) {
  LayerSpec s;
  s.K = 9;
  Bank b;
  const int T = 6;
  LayerWeights w = make_layer(b, "l.", s);
  ggml_tensor* x = frames(b, "x", s.D, T);
  ggml_tensor* pos = frames(b, "pos", s.D, 2 * T - 1);
  BlockConfig c = config(s);
  // One negative side is enough to select symmetric padding, so the 0 on the right is not used as
  // a width. For K = 9 the reference pads (9 - 1) / 2 = 4 on both sides.
  c.conv_pad_left = -1;
  c.conv_pad_right = 0;
  Compute comp;
  ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
  ASSERT_TRUE(comp.run({out}));
  RefLayer r{b, "l.", s};
  expect_close(get(out), r.forward(rows(b, "x"), {}, rows(b, "pos"), T - 1, -(T - 1), T - 1, 4, 4), kTol);
}

TEST(ConformerBlock, FlashAttentionCarriesThePositionScoresAsItsMask) {
  LayerSpec s;
  Bank b;
  const int T = 9;
  LayerWeights w = make_layer(b, "l.", s);
  ggml_tensor* x = frames(b, "x", s.D, T);
  ggml_tensor* pos = frames(b, "pos", s.D, 2 * T - 1);
  BlockConfig c = config(s);
  // The reference is the same as for plain attention; only the tolerance differs, 200 times kTol.
  c.use_flash = 1;
  c.flash_kv_type = GGML_TYPE_F32;
  Compute comp;
  ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
  ASSERT_TRUE(comp.run({out}));
  RefLayer r{b, "l.", s};
  // The mask is half precision: close, not exact.
  expect_close(get(out), r.forward(rows(b, "x"), {}, rows(b, "pos"), T - 1, -(T - 1), T - 1, 2, 2), 2e-2);
}

TEST(ConformerBlock, BatchedSequencesEachMatchTheirSingleReference) {
  LayerSpec s;
  Bank b;
  const int T = 5, N = 2;
  LayerWeights w = make_layer(b, "l.", s);
  ggml_tensor* x = frames(b, "x", s.D, T, N);
  // The encodings have no batch dimension: both sequences share this one set of rows.
  ggml_tensor* pos = frames(b, "pos", s.D, 2 * T - 1);
  BlockConfig c = config(s);
  c.direct_pw = 1;
  Compute comp;
  ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
  ASSERT_TRUE(comp.run({out}));
  RefLayer r{b, "l.", s};
  const auto got = get(out);
  // One sequence is D * T values, so sequence i is the slice from i * n to (i + 1) * n in both
  // input and output. The reference sees one slice at a time, so values mixed between sequences
  // would show up as a mismatch.
  const size_t n = static_cast<size_t>(s.D) * T;
  for (int i = 0; i < N; ++i) {
    const auto want = r.forward(rows(b, "x", i * n, n), {}, rows(b, "pos"), T - 1, -(T - 1), T - 1, 2, 2);
    expect_close(std::vector<float>(got.begin() + static_cast<long>(i * n), got.begin() + static_cast<long>((i + 1) * n)),
                 want, kTol);
  }
}

// One streaming chunk: cached attention inputs (or projected keys and
// values) before the new frames, a causal convolution fed by its time cache.
struct Chunk {
  LayerSpec s;
  // T_c is larger than T so that a refreshed cache mixes old and new: of 6 + 4 = 10 rows the last
  // 6 stay, 2 cached ones and then the 4 new ones.
  int T = 4, T_c = 6;
  // A causal kernel of K frames reaches K - 1 frames back, so a cache of this length replaces the
  // left padding entirely.
  int pad_l() const { return s.K - 1; }
};

TEST(ConformerBlock, StreamingChunkReadsAndRefreshesBothCaches) {
  for (const bool kv_mode : {false, true}) {
    SCOPED_TRACE(kv_mode ? "key/value caches" : "channel cache");
    Chunk ch;
    const LayerSpec& s = ch.s;
    const int D = s.D, T = ch.T, T_c = ch.T_c, pl = ch.pad_l();
    Bank b;
    LayerWeights w = make_layer(b, "l.", s);
    ggml_tensor* x = frames(b, "x", D, T);
    // There are T queries and T_c + T keys, so T + (T_c + T) - 1 offsets: 13 here, from 9 down to
    // -3.
    ggml_tensor* pos = frames(b, "pos", D, T_c + 2 * T - 1);
    ggml_tensor* cache = frames(b, "cache", D, T_c);
    // The time cache is time-fastest: [pad_l, D].
    ggml_tensor* tm = b.add("tm", {pl, D}, 1.0);
    RefLayer r{b, "l.", s};
    // The reference wants the convolution's left context frame by frame, so the time cache is
    // transposed: value d of frame t comes from d * pl + t.
    ref::Vec front(static_cast<size_t>(pl) * D);
    for (int t = 0; t < pl; ++t)
      for (int d = 0; d < D; ++d) front[t * D + d] = b["tm"][static_cast<size_t>(d) * pl + t];

    BlockConfig c = config(s);
    c.conv_pad_left = pl;
    c.conv_pad_right = 0;
    Compute comp;
    // Nothing in ggml links the block's output to a copy into a cache tensor, so the builder needs
    // the graph itself to record those writes. It must be set before build_block.
    c.graph = comp.graph;
    c.att_cache_in = cache;
    c.conv_cache_in = tm;
    c.conv_cache_out = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, pl, D);
    if (kv_mode) {
      // These are the projections of the very rows held in the channel cache. Both modes therefore
      // describe the same past and share one expected output.
      const ref::Vec kc = ref::linear(b["l.wk"], b.get("l.bk"), D, D, rows(b, "cache"));
      const ref::Vec vc = ref::linear(b["l.wv"], b.get("l.bv"), D, D, rows(b, "cache"));
      c.k_cache_in = b.set("kc", {D, T_c}, std::vector<float>(kc.begin(), kc.end()));
      c.v_cache_in = b.set("vc", {D, T_c}, std::vector<float>(vc.begin(), vc.end()));
      c.k_cache_out = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, D, T_c);
      c.v_cache_out = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, D, T_c);
    } else {
      c.att_cache_out = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, D, T_c);
    }
    ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
    ASSERT_TRUE(comp.run({out, c.conv_cache_out, kv_mode ? c.k_cache_out : c.att_cache_out}));

    ref::Vec gated;
    // The cached rows extend keys and values only, and front stands in for the left padding. The
    // call also hands back the gated convolution input, from which the new time cache is checked.
    const ref::Vec want = r.forward(rows(b, "x"), rows(b, "cache"), rows(b, "pos"), T_c + T - 1, -(T - 1),
                                    T_c + T - 1, pl, 0, front, &gated);
    expect_close(get(out), want, kTol);

    // What the cache stores is the attention input, as att_input gives it, and not the raw frames
    // x. Appending those rows to the old ones and keeping the last T_c gives the expected cache.
    ref::Vec kv_rows = rows(b, "cache");
    const ref::Vec h = r.att_input(rows(b, "x"));
    kv_rows.insert(kv_rows.end(), h.begin(), h.end());
    ref::Vec tail(kv_rows.end() - static_cast<long>(T_c) * D, kv_rows.end());
    // The projection works row by row, so projecting after the cut gives the same rows as
    // projecting before it.
    if (kv_mode) tail = ref::linear(b["l.wk"], b.get("l.bk"), D, D, tail);
    expect_close(get(kv_mode ? c.k_cache_out : c.att_cache_out), tail, kTol);

    // The time cache keeps the gated input's last pad_l frames, time-fastest.
    const auto tm_out = get(c.conv_cache_out);
    // The frame count comes from the size of the returned data; the last pl frames start at Tp -
    // pl.
    const int Tp = static_cast<int>(gated.size()) / D;
    for (int t = 0; t < pl; ++t)
      for (int d = 0; d < D; ++d)
        ASSERT_NEAR(tm_out[static_cast<size_t>(d) * pl + t], gated[(Tp - pl + t) * D + d], kTol);
  }
}

TEST(ConformerBlock, ShortChunkKeepsTheCacheTailFollowedByTheNewFrames) {
  LayerSpec s;
  const int D = s.D, T = 2, T_c = 4;
  Bank b;
  LayerWeights w = make_layer(b, "l.", s);
  ggml_tensor* x = frames(b, "x", D, T);
  ggml_tensor* pos = frames(b, "pos", D, T_c + 2 * T - 1);
  BlockConfig c = config(s);
  Compute comp;
  c.graph = comp.graph;
  c.att_cache_in = frames(b, "cache", D, T_c);
  c.att_cache_out = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, D, T_c);
  ggml_tensor* out = build_block(comp.ctx, x, pos, w, c, nullptr);
  ASSERT_TRUE(comp.run({out, c.att_cache_out}));
  RefLayer r{b, "l.", s};
  // Skipping the first T = 2 of 4 cached rows leaves rows 2 and 3; the two new rows then fill the
  // cache to T_c again.
  ref::Vec want = rows(b, "cache", static_cast<size_t>(T) * D);
  const ref::Vec h = r.att_input(rows(b, "x"));
  want.insert(want.end(), h.begin(), h.end());
  expect_close(get(c.att_cache_out), want, kTol);
}

TEST(ConformerAttention, RectangularEncodingsOfTheWrongLengthGiveNull) {
  LayerSpec s;
  Bank b;
  LayerWeights w = make_layer(b, "l.", s);
  Compute comp;
  BlockConfig c = config(s);
  // 10 queries against 80 keys need 10 + 80 - 1 = 89 encodings, and pos has 70.
  ggml_tensor* h = frames(b, "h", s.D, 10);
  ggml_tensor* k = frames(b, "k", s.D, 80);
  ggml_tensor* v = frames(b, "v", s.D, 80);
  ggml_tensor* pos = frames(b, "pos", s.D, 70);
  // Capture starts after Compute has loaded the backends, so their output cannot get into the
  // exact comparison.
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_rel_pos_attention(comp.ctx, h, pos, w, c, nullptr, k, v), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "conformer rel_pos_mhsa: rectangular pos_emb length 70 != T_q + T_kv - 1 = 89\n");
}

// The subsampling front: planes [C][T][F] per stage, reference in double.
struct FrontSpec {
  int T = 21, F = 16, C = 4, D = 8;
};

// Kernels are [width, height, inputs per group, outputs]. The 3 x 3 kernels of conv2 and conv5
// thus filter each plane separately, and the 1 x 1 kernels of conv3 and conv6 mix the C planes.
// out_in is left to the caller so that a test can pass a width that does not fit.
PreEncodeWeights make_front(Bank& b, const FrontSpec& s, int64_t out_in) {
  PreEncodeWeights w;
  const int64_t C = s.C;
  w.conv0_w = b.add("c0w", {3, 3, 1, C}, 0.4);
  w.conv0_b = b.add("c0b", {C}, 0.1);
  w.conv2_w = b.add("c2w", {3, 3, 1, C}, 0.4);
  w.conv2_b = b.add("c2b", {C}, 0.1);
  w.conv3_w = b.add("c3w", {1, 1, C, C}, 0.4);
  w.conv3_b = b.add("c3b", {C}, 0.1);
  w.conv5_w = b.add("c5w", {3, 3, 1, C}, 0.4);
  w.conv5_b = b.add("c5b", {C}, 0.1);
  w.conv6_w = b.add("c6w", {1, 1, C, C}, 0.4);
  w.conv6_b = b.add("c6b", {C}, 0.1);
  w.out_w = b.add("ow", {out_in, s.D}, 0.2);
  w.out_b = b.add("ob", {s.D}, 0.1);
  return w;
}

ref::Vec reference_front(const Bank& b, const FrontSpec& s, bool causal) {
  // The initialiser is positional, so its order must follow the fields of ref::Front. The caller
  // must also have added its input as "mel".
  const ref::Front w{&b["c0w"], &b["c0b"], &b["c2w"], &b["c2b"], &b["c3w"], &b["c3b"],
                     &b["c5w"], &b["c5b"], &b["c6w"], &b["c6b"], &b["ow"],  &b["ob"]};
  return ref::front(b["mel"], s.T, s.F, s.C, s.D, w, causal);
}

TEST(ConformerPreEncode, RegularAndCausalFrontsMatchReference) {
  for (const bool causal : {false, true}) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(testing::Message() << "causal " << causal << " direct " << direct);
      FrontSpec s;
      // Three stages halve the bands. The regular front takes 16 to 8, 4 and 2; the causal one,
      // with n / 2 + 1 per stage, to 9, 5 and 3. The output layer then expects Fp * C values per
      // frame.
      const int Fp = causal ? ((s.F / 2 + 1) / 2 + 1) / 2 + 1 : 2;
      Bank b;
      PreEncodeWeights w = make_front(b, s, static_cast<int64_t>(Fp) * s.C);
      ggml_tensor* mel = b.add("mel", {s.T, s.F, 1, 1}, 1.0);
      // Entry 2 selects the direct convolutions and entry 3 the causal front; the first two stay
      // 0.
      const uint8_t flags[4] = {0, 0, static_cast<uint8_t>(direct), static_cast<uint8_t>(causal)};
      Compute comp;
      ggml_tensor* out = build_pre_encode(comp.ctx, w, mel, flags, "enc.pre_encode", "test", nullptr);
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(ggml_get_name(out), "enc.pre_encode.out");
      ASSERT_TRUE(comp.run({out}));
      const ref::Vec want = reference_front(b, s, causal);
      ASSERT_EQ(static_cast<size_t>(ggml_nelements(out)), want.size());
      expect_close(get(out), want, kTol);
    }
  }
}

// At the scale of normalised speech features, F32 kernels keep F32 arithmetic
// (F16 columns would be off by about 1e-3 of the output); F16 kernels still run.
TEST(ConformerPreEncode, KernelPrecisionCarriesThroughTheConvolutions) {
  struct Case {
    ggml_type kernels;
    bool causal, direct;
    double tol;
  };
  // Tolerances are fractions of the largest reference value. At 2e-6, a fall back to F16 columns,
  // off by about 1e-3, would fail the F32 cases by a wide margin.
  const Case cases[] = {{GGML_TYPE_F32, false, false, 2e-6}, {GGML_TYPE_F32, false, true, 2e-6},
                        {GGML_TYPE_F32, true, true, 2e-6},   {GGML_TYPE_F16, false, false, 2e-2},
                        {GGML_TYPE_F16, true, true, 2e-2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "f16 " << (c.kernels == GGML_TYPE_F16) << " causal " << c.causal << " direct "
                                    << c.direct);
    FrontSpec s;
    s.T = 40, s.F = 32, s.C = 8, s.D = 16;
    // For F = 32 the causal front gives 17, 9 and 5 bands, the regular one 16, 8 and 4.
    const int Fp = c.causal ? ((s.F / 2 + 1) / 2 + 1) / 2 + 1 : ((s.F - 1) / 2 / 2) / 2 + 1;
    Bank b;
    PreEncodeWeights w = make_front(b, s, static_cast<int64_t>(Fp) * s.C);
    const int64_t C = s.C;
    // The kernels are added again under the same names and the pointers in w are replaced with
    // them, since the reference finds them by name. The biases and the output layer from
    // make_front stay.
    w.conv0_w = b.add("c0w", {3, 3, 1, C}, 0.6, 0.0, c.kernels);
    w.conv2_w = b.add("c2w", {3, 3, 1, C}, 0.6, 0.0, c.kernels);
    w.conv3_w = b.add("c3w", {1, 1, C, C}, 0.6, 0.0, c.kernels);
    w.conv5_w = b.add("c5w", {3, 3, 1, C}, 0.6, 0.0, c.kernels);
    w.conv6_w = b.add("c6w", {1, 1, C, C}, 0.6, 0.0, c.kernels);
    ggml_tensor* mel = b.add("mel", {s.T, s.F, 1, 1}, 4.0);
    const uint8_t flags[4] = {0, 0, static_cast<uint8_t>(c.direct), static_cast<uint8_t>(c.causal)};
    Compute comp;
    ggml_tensor* out = build_pre_encode(comp.ctx, w, mel, flags, "enc.pre_encode", "test", nullptr);
    ASSERT_TRUE(comp.run({out}));
    const ref::Vec want = reference_front(b, s, c.causal);
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(out)), want.size());
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    const std::vector<float> got = get(out);
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, c.tol * scale) << "scale " << scale << " worst " << worst;
  }
}

// The last argument is the pointer given to transcribe_log_set. The text is copied into a string,
// so it does not have to outlive the call.
void capture(int32_t, const char* text, void* out) { static_cast<std::vector<std::string>*>(out)->push_back(text); }

TEST(ConformerPreEncode, FlattenedWidthMismatchIsLoggedAndGivesNull) {
  FrontSpec s;
  // 80 bands shrink to 40, 20 and 10, and 10 * 256 = 2560 values cannot feed an output layer made
  // for 4096. The null flags below select the regular front; a causal one would give 11 bands.
  s.F = 80;
  s.C = 256;
  s.T = 9;
  Bank b;
  PreEncodeWeights w = make_front(b, s, 4096);
  ggml_tensor* mel = b.add("mel", {s.T, s.F, 1, 1}, 1.0);
  Compute comp;  // loads the backends first: their lines are not ours
  std::vector<std::string> lines;
  transcribe_log_set(&capture, &lines);
  EXPECT_EQ(build_pre_encode(comp.ctx, w, mel, nullptr, nullptr, nullptr, nullptr), nullptr);
  // The callback writes into a local vector, so it has to be removed before that vector is
  // destroyed.
  transcribe_log_set(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "conformer encoder: pre_encode_in mismatch: F'*C=2560 but out_w expects 4096");
}

}  // namespace
}  // namespace transcribe::conformer::test
