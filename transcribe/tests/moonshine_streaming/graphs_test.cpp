// Streaming Moonshine graphs on the CPU backend against a plain forward pass of the same tiny network.
#include "moonshine_streaming/graphs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "support/batched_steps.hpp"
#include "support/log_capture.hpp"
#include "support/moonshine_cpu.hpp"
#include "support/moonshine_streaming_tiny.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::test::Compute;
using moonshine::test::cpu_backend;
using moonshine::test::expect_close;
using moonshine::test::get;
using moonshine::test::set;
using test::Spec;
using test::Vec;

// Builds the encoder, adapter, cross-attention and decoder graphs for a small random network, runs
// them on the CPU and compares the numbers with a plain reference pass. The hyperparameters are
// written as metadata and read back with read_hparams, so the graphs get the values a loaded file
// would give. Net ties these to bound weights and wraps the encoder and adapter graphs; the
// decoder tests fill the cross-attention part of a KvCache first and then step through tokens.
// Other tests check frame counts, masks, layer selection and the refusals at size limits.
HParams make_hparams(const Spec& s) {
  return moonshine::test::read_back<HParams>([&s](gguf_context* g) { test::set_metadata(g, s); }, &read_hparams);
}

// Members are initialised in the order they are declared, and that order matters here: hp comes
// from the spec, binding the weights reads hp through this, and w refers into bound. Moving w or
// hp changes what the later members see.
struct Net {
  Spec spec;
  test::WeightMap weights;
  HParams hp;
  transcribe::test::CpuWeights<Weights> bound;
  const Weights& w;
  explicit Net(Spec s)
      : spec(s),
        weights(test::make_weights(s)),
        hp(make_hparams(s)),
        bound(weights, [this](ggml_context* ctx, Weights& out) { return bind_weights(ctx, hp, out); }),
        w(bound.w) {}

  std::vector<float> encode(const std::vector<float>& pcm, bool flash) {
    Compute c;
    EncoderGraph g = build_encoder(c.ctx, w, hp, static_cast<int64_t>(pcm.size()), flash);
    // One T by T buffer serves all layers; it is refilled before it is copied into a layer's mask.
    std::vector<float> mask(static_cast<size_t>(g.T) * g.T);
    c.run(g.graph, [&] {
      set(g.audio, pcm);
      // The windows lie in one flat list of left and right pairs, so layer 1 reads entries 2 and
      // 3.
      for (size_t l = 0; l < g.masks.size(); ++l) {
        fill_window_mask(g.T, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
        set(g.masks[l], mask);
      }
    });
    // A graph without output gives an empty vector, which the caller's size check turns into a
    // test failure.
    return g.output != nullptr ? get(g.output) : std::vector<float>{};
  }

  std::vector<float> adapt(const Vec& enc, int32_t offset) {
    const auto T = static_cast<int32_t>(enc.size() / static_cast<size_t>(spec.De));
    Compute c;
    AdapterGraph g = build_adapter(c.ctx, w, hp, T);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    // Positions run on from the offset: ten frames at offset 5 get 5 to 14, as a later piece of a
    // stream would.
    std::iota(pos.begin(), pos.end(), offset);
    c.run(g.graph, [&] {
      set(g.input, std::vector<float>(enc.begin(), enc.end()));
      set(g.pos_ids, pos);
    });
    return get(g.output);
  }
};

TEST(StreamingGraphs, EncoderMatchesReference) {
  // The reference takes no flash argument, so both attention variants must meet the same numbers.
  for (bool flash : {false, true}) {
    for (int32_t pad : {0, 16}) {
      Spec s;
      s.pad = pad;
      Net n(s);
      // These give 2, 3 and 10 encoder frames; 9 covers a last group that is not full.
      for (int32_t frames : {8, 9, 40}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash << " pad " << pad << " frames " << frames);
        const auto pcm = moonshine::test::test_audio(frames * s.F);
        const auto out = n.encode(pcm, flash);
        // The size is asserted first, so the comparison does not run on outputs of different
        // length.
        ASSERT_EQ(out.size(), static_cast<size_t>(encoder_frames_for_samples(n.hp, frames * s.F)) * s.De);
        expect_close(out, test::ref_encoder(n.weights, s, pcm), 1e-4);
      }
    }
  }
}

TEST(StreamingGraphs, FrameCountsAndRefusals) {
  Net n{Spec{}};
  // A frame is 80 samples and four of them make one encoder frame, rounded up: 1 frame gives 1, 8
  // give 2 and 9 give 3. With 79 samples there is no whole frame, so the count is 0.
  EXPECT_EQ(encoder_frames_for_samples(n.hp, 80), 1);
  EXPECT_EQ(encoder_frames_for_samples(n.hp, 8 * 80), 2);
  EXPECT_EQ(encoder_frames_for_samples(n.hp, 9 * 80), 3);
  EXPECT_EQ(encoder_frames_for_samples(n.hp, 79), 0);
  whisper::test::LogCapture log;
  Compute c;
  EXPECT_EQ(build_encoder(c.ctx, n.w, n.hp, 81, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine_streaming encoder: n_samples=81 not a multiple of frame_len=80 (caller must "
                           "right-pad before calling)"));
  // 40 is not a multiple of 80 either, yet the message is about length, so the check for too
  // little input comes before the one for multiples.
  EXPECT_EQ(build_encoder(c.ctx, n.w, n.hp, 40, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine_streaming encoder: input too short (n_samples=40 → T_enc=0)"));
}

TEST(StreamingGraphs, WindowMasks) {
  struct Case {
    // Both widths count the frame itself. Frame i sees frame j when i - j < left and j - i <
    // right, so {2, 1} shows a frame and the one before it, and {0, 1} hides even the frame
    // itself.
    int32_t left, right;
    std::vector<int> seen;  // row-major, 1 for visible, T = 4
  };
  const Case cases[] = {
      {1, 1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {2, 1, {1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1}},
      {1, 2, {1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1}},
      {0, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> m(16);
    fill_window_mask(4, c.left, c.right, m.data());
    // Zero in the mask means visible and any other value hidden. The buffer starts as zeros, so
    // hidden cells have to be written.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(m[i] == 0.0f, c.seen[i] == 1) << c.left << "," << c.right << " at " << i;
  }
}

TEST(StreamingGraphs, DumpLayerSelection) {
  std::vector<int32_t> picked;
  for (int32_t i = 0; i < 12; ++i)
    if (dump_layer_selected(i, 12)) picked.push_back(i);
  // The picks agree with the quarter points of 0 to 11 rounded to whole layers: 0, 2.75, 5.5, 8.25
  // and 11 become 0, 3, 6, 8 and 11.
  EXPECT_EQ(picked, (std::vector<int32_t>{0, 3, 6, 8, 11}));
  for (int32_t i = 0; i < 8; ++i) EXPECT_TRUE(dump_layer_selected(i, 8));
}

TEST(StreamingGraphs, AdapterMatchesReference) {
  for (bool proj : {false, true}) {
    Spec s;
    s.proj = proj;
    Net n(s);
    const Vec enc = test::ref_encoder(n.weights, s, moonshine::test::test_audio(40 * s.F));
    // The input comes from the reference encoder, so an error in the encoder graph cannot show up
    // here. The offset of 5 checks that positions are taken from pos_ids and not counted from 0.
    expect_close(n.adapt(enc, 5), test::ref_adapter(n.weights, s, enc, 5), 1e-4);
  }
}

TEST(StreamingGraphs, DecoderStepsMatchReference) {
  for (bool flash : {false, true}) {
    for (int32_t pad : {0, 16}) {
      SCOPED_TRACE(testing::Message() << "flash " << flash << " pad " << pad);
      Spec s;
      s.pad = pad;
      Net n(s);
      const Vec enc = test::ref_encoder(n.weights, s, moonshine::test::test_audio(40 * s.F));
      const Vec adapted = test::ref_adapter(n.weights, s, enc, 0);
      // 40 frames at four to one give the 10 encoder frames that the cross-attention cache must
      // hold.
      const int32_t T = 10;
      KvCache kv;
      ASSERT_TRUE(kv.init(cpu_backend(), s.P, T, s.Dd, s.Ld, GGML_TYPE_F32));
      {
        // The cross-attention keys and values must be in the cache before the first decoder step.
        // They stay in kv after this graph and its context are gone.
        Compute c;
        CrossKvGraph g = build_cross_kv(c.ctx, decoder_stack(n.w, n.hp), kv, T, "dec.encoder_in_adapted");
        c.run(g.graph, [&] { set(g.encoder_out, std::vector<float>(adapted.begin(), adapted.end())); });
      }
      const std::vector<int32_t> tokens{1, 6, 3, 9, 4};
      // The reference computes all positions in one pass, with V logits for each.
      const Vec want = test::ref_decoder(n.weights, s, adapted, tokens);
      for (int32_t i = 0; i < static_cast<int32_t>(tokens.size()); ++i) {
        Compute c;
        // Step i feeds one token with i positions already cached, so its logits match row i only
        // if the earlier steps stored their keys and values properly.
        DecoderGraph g = build_decoder_kv(c.ctx, decoder_stack(n.w, n.hp), kv, 1, i, T, true, flash);
        c.run(g.graph, [&] {
          set(g.token_ids, std::vector<int32_t>{tokens[static_cast<size_t>(i)]});
          set(g.pos_ids, std::vector<int32_t>{i});
        });
        expect_close(get(g.logits), want, 1e-4, static_cast<size_t>(i) * s.V);
      }
      kv.reset();
    }
  }
}

TEST(StreamingGraphs, ProjectedAndCommittedCrossEqualsDirect) {
  Spec s;
  Net n(s);
  const Vec enc = test::ref_encoder(n.weights, s, moonshine::test::test_audio(24 * s.F));
  const Vec adapted = test::ref_adapter(n.weights, s, enc, 0);
  const int32_t T = 6;
  KvCache direct, committed;
  ASSERT_TRUE(direct.init(cpu_backend(), 8, T, s.Dd, s.Ld, GGML_TYPE_F32));
  ASSERT_TRUE(committed.init(cpu_backend(), 8, T, s.Dd, s.Ld, GGML_TYPE_F32));
  {
    Compute c;
    CrossKvGraph g = build_cross_kv(c.ctx, decoder_stack(n.w, n.hp), direct, T, "dec.encoder_in_adapted");
    c.run(g.graph, [&] { set(g.encoder_out, std::vector<float>(adapted.begin(), adapted.end())); });
  }
  // Projected in two pieces (frames 0-3, then 4-5), as a stream would, then uploaded together.
  std::vector<std::vector<float>> k(static_cast<size_t>(s.Ld)), v(static_cast<size_t>(s.Ld));
  for (auto [from, count] : {std::pair{0, 4}, std::pair{4, 2}}) {
    Compute c;
    CrossKvProjGraph g = build_cross_kv_proj(c.ctx, n.w, n.hp, count);
    // The adapted frames are Dd values wide, so the second piece starts 4 * Dd values in.
    const auto b = adapted.begin() + from * s.Dd;
    c.run(g.graph, [&] { set(g.input, std::vector<float>(b, b + count * s.Dd)); });
    for (size_t l = 0; l < k.size(); ++l) {
      const auto kk = get(g.k[l]), vv = get(g.v[l]);
      // Pieces are appended in stream order, which makes each layer's vector one run of T frames,
      // ready to upload.
      k[l].insert(k[l].end(), kk.begin(), kk.end());
      v[l].insert(v[l].end(), vv.begin(), vv.end());
    }
  }
  {
    Compute c;
    CrossKvCommitGraph g = build_cross_kv_commit(c.ctx, n.hp, committed, T);
    c.run(g.graph, [&] {
      for (size_t l = 0; l < k.size(); ++l) {
        set(g.k_in[l], k[l]);
        set(g.v_in[l], v[l]);
      }
    });
  }
  const auto a = get(direct.k_cross), b = get(committed.k_cross);
  const auto av = get(direct.v_cross), bv = get(committed.v_cross);
  for (size_t i = 0; i < a.size(); ++i) {
    // Projecting in pieces must not change the values: a frame's key and value depend on that
    // frame alone.
    ASSERT_NEAR(a[i], b[i], 1e-5);
    ASSERT_NEAR(av[i], bv[i], 1e-5);
  }
  direct.reset();
  committed.reset();
}

TEST(StreamingGraphs, BatchedStepMatchesEachUtterance) {
  Spec s;
  Net n(s);
  // 24 and 16 frames give 6 and 4 encoder frames. The lengths differ, so the shorter utterance
  // must not be affected by the space that the longer one needs; its reference sees its own 4
  // frames alone.
  const std::vector<Vec> adapted{test::ref_adapter(n.weights, s, test::ref_encoder(n.weights, s, moonshine::test::test_audio(24 * s.F, 5)), 0),
                                 test::ref_adapter(n.weights, s, test::ref_encoder(n.weights, s, moonshine::test::test_audio(16 * s.F, 9)), 0)};
  transcribe::test::expect_batched_steps_follow(
      decoder_stack(n.w, n.hp), adapted, {6, 4}, 8, s.V, 5, test::kBos,
      [&](size_t i, const std::vector<int32_t>& tokens) { return test::ref_decoder(n.weights, s, adapted[i], tokens); });
}

TEST(StreamingGraphs, DecoderStepPastTheCacheIsRefused) {
  Spec s;
  Net n(s);
  KvCache kv;
  ASSERT_TRUE(kv.init(cpu_backend(), 8, 4, s.Dd, s.Ld, GGML_TYPE_F32));
  whisper::test::LogCapture log;
  Compute c;
  // With 7 positions used, one more token fills the cache of 8 exactly; with 8 used, the step
  // would need 9 and gives no graph. The graphs are only built here, not run, so the cache needs
  // no contents.
  EXPECT_NE(build_decoder_kv(c.ctx, decoder_stack(n.w, n.hp), kv, 1, 7, 4, true, true).graph, nullptr);
  EXPECT_EQ(build_decoder_kv(c.ctx, decoder_stack(n.w, n.hp), kv, 1, 8, 4, true, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine_streaming decoder_kv: n_kv=9 exceeds n_ctx=8"));
  kv.reset();
}

}  // namespace
}  // namespace transcribe::moonshine_streaming
