// The encoder and decoder graphs and the time conditioning against a plain
// forward pass in doubles.
#include <gtest/gtest.h>

#include <cmath>

#include "reference.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime::test {
namespace {

// The generator starts from the given seed on every call, so the same arguments give the same rows
// and a failure can be repeated.
Rows random_rows(int n, int width, uint32_t seed) {
  Lcg rng{seed};
  Rows r(static_cast<size_t>(n), Vec(static_cast<size_t>(width)));
  for (Vec& row : r)
    for (double& v : row) v = rng.next();
  return r;
}

// Joins the rows end to end and narrows the doubles to float, the layout and type in which they
// are uploaded to and read from the tensors.
std::vector<float> flat(const Rows& rows) {
  std::vector<float> out;
  for (const Vec& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The tolerance is relative to the largest expected magnitude, not to each value: if that is 20,
// every element may be off by 0.002. Small values next to large ones are thus not held to a
// precision that float arithmetic cannot give. The sizes are checked first because the loop
// indexes both vectors.
void expect_close(const std::vector<float>& got, const Rows& want) {
  const std::vector<float> w = flat(want);
  ASSERT_EQ(got.size(), w.size());
  double scale = 0;
  for (float v : w) scale = std::max(scale, std::abs(static_cast<double>(v)));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], w[i], 1e-4 * scale) << i;
}

// Copies a tensor out of backend memory. The byte count assumes 32-bit floats, so it must not be
// used on a tensor of another type, and the graph must have been computed before.
std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// The weights are declared before the engine because members are initialised in that order and the
// engine is built from them. The tests give the same map to Reference, so both sides compute with
// equal numbers. m() and s() dereference the engine's pointers, so a test must check that the
// session is not null before using them.
struct Fixture {
  WeightMap w = make_weights();
  Engine e{"rt_graphs", keys(), w, 0, 1};
  Model& m() { return *static_cast<Model*>(e.model); }
  Session& s() { return *static_cast<Session*>(e.session); }
  void compute(ggml_cgraph* gf) {
    ASSERT_EQ(compute_graph(s(), gf, "compute failed"), TRANSCRIBE_STATUS_OK);
  }
};

TEST(VoxtralRealtimeGraphs, EncoderMatchesThePlainPass) {
  Fixture f;
  ASSERT_NE(f.e.session, nullptr);
  Reference ref(f.w);
  // 23 frames: 11 stem frames, 5 audio tokens, the last stem frame dropped.
  const Rows mel = random_rows(23, M, 9);
  // Both attention paths are held to the same reference, with the same input.
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    ASSERT_EQ(fresh_graph_ctx(f.s(), 64), TRANSCRIBE_STATUS_OK);
    EncoderGraph g;
    build_encoder_graph(g, f.s().compute_ctx, f.m().weights, f.m().hparams, 23, flash);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.T_conv, 11);
    EXPECT_EQ(g.n_audio, 5);
    // Has to come before allocation: the allocator may reuse the memory of a tensor that is not
    // marked as an output, and the stem would then be overwritten before it is read.
    ggml_set_output(g.stem_out);  // kept only for dumps otherwise
    ASSERT_EQ(alloc_graph(f.s(), f.m(), g.graph, "alloc failed"), TRANSCRIBE_STATUS_OK);
    const std::vector<float> in = flat(mel);
    // Inputs are uploaded only after the allocation, since the tensors have no memory before it.
    upload(g.mel_in, in.data(), in.size());
    std::vector<int32_t> pos(11);
    for (int i = 0; i < 11; ++i) pos[static_cast<size_t>(i)] = i;
    upload(g.positions, pos.data(), pos.size());
    std::vector<ggml_fp16_t> mask;
    fill_window_mask(mask, 11, W);
    upload(g.mask, mask.data(), mask.size());
    f.compute(g.graph);
    const Rows stem = ref.stem(mel);
    expect_close(read(g.stem_out), stem);
    // The reference encoder continues from its own stem and not from the graph's, so an error in
    // the graph's stem cannot cancel out here.
    expect_close(read(g.proj_out), ref.encode(stem));
  }
}

TEST(VoxtralRealtimeGraphs, RefusedSizes) {
  Fixture f;
  ASSERT_NE(f.e.session, nullptr);
  struct Case {
    int frames, downsample;
    bool embedder;
    const char* line;
  };
  // With a downsample of 4, five mel frames give only 2 encoder frames, too few for a single audio
  // token. The size passes the first check and is refused by the second.
  for (const Case& c : {Case{4, ds, false, "voxtral_realtime encoder: invalid n_mel_frames=4"},
                        Case{5, 4, false, "voxtral_realtime encoder: T_enc=2 too small"},
                        Case{4, ds, true, "voxtral_realtime embedder: invalid n_mel_frames=4"}}) {
    // A copy, so that the changed downsample stays out of the loaded model and the next case
    // starts from the real values.
    HParams hp = f.m().hparams;
    hp.proj_downsample = c.downsample;
    LogCapture log;
    ASSERT_EQ(fresh_graph_ctx(f.s(), 16), TRANSCRIBE_STATUS_OK);
    if (c.embedder) {
      EmbedderGraph g;
      build_embedder_graph(g, f.s().compute_ctx, f.m().weights, hp, c.frames);
      EXPECT_EQ(g.graph, nullptr);
    } else {
      EncoderGraph g;
      build_encoder_graph(g, f.s().compute_ctx, f.m().weights, hp, c.frames, true);
      EXPECT_EQ(g.graph, nullptr);
    }
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

TEST(VoxtralRealtimeGraphs, TimeConditioning) {
  const std::vector<float> inv = {0.5f, 0.25f, 0.125f};
  // At delay 0 each angle is 0 whatever the frequency, so the first half holds cosines of 1 and
  // the second half sines of 0. Three frequencies make six values.
  EXPECT_EQ(time_embedding(inv, 0, 6), (std::vector<float>{1, 1, 1, 0, 0, 0}));
  Fixture f;
  ASSERT_NE(f.e.session, nullptr);
  Reference ref(f.w);
  // The repeated 5 covers a call for a delay that is already in place; the 0 after it must replace
  // the stored scales and not return the old ones.
  for (int delay : {5, 5, 0}) {
    ASSERT_EQ(compute_ada_scales(f.s(), f.m(), delay), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(f.s().ada_delay, delay);
    expect_close(read(f.s().ada_scale), {ref.ada_scale(0, delay), ref.ada_scale(1, delay)});
  }
}

// Prefill of five tokens, a verify of the next two, then a step re-feeding the last.
TEST(VoxtralRealtimeGraphs, DecoderPrefillVerifyAndStepMatchThePlainPass) {
  Fixture f;
  ASSERT_NE(f.e.session, nullptr);
  Reference ref(f.w);
  const int delay = 3;
  // The scales must be ready first, because the decoder graphs below take s.ada_scale as an input.
  ASSERT_EQ(compute_ada_scales(f.s(), f.m(), delay), TRANSCRIBE_STATUS_OK);
  const std::vector<int32_t> ids = {kBos, kPad, 17, 5, 30, 12, 21};
  const Rows audio = random_rows(7, Hd, 11);
  // The reference decodes all seven tokens in one pass; want[i] holds the logits after token i.
  // The three stages below must reproduce rows 4, 5, 6 and then 6 again.
  const Rows want = ref.decode(ids, audio, delay);
  const std::vector<float> rows = flat(audio);
  // The mask is added to the attention scores before the softmax: zero leaves a position visible,
  // and minus infinity brings its weight to zero.
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    Session& s = f.s();
    // Every stage starts with a new graph context, but s.kv lives on in the session. It carries
    // the keys and values from the prefill to the verify and on to the step, so the stages cannot
    // be reordered.
    ASSERT_EQ(fresh_graph_ctx(s, 64), TRANSCRIBE_STATUS_OK);
    DecoderGraph p;
    build_decoder_graph(p, s.compute_ctx, f.m().weights, f.m().hparams, s.kv, s.ada_scale, 5, flash, false);
    ASSERT_NE(p.graph, nullptr);
    ASSERT_EQ(alloc_graph(s, f.m(), p.graph, "alloc failed"), TRANSCRIBE_STATUS_OK);
    upload(p.input_ids, ids.data(), 5);
    upload(p.audio_in, rows.data(), 5 * Hd);
    const std::vector<int32_t> pos = {0, 1, 2, 3, 4, 5, 6};
    upload(p.positions, pos.data(), 5);
    std::vector<ggml_fp16_t> mask;
    fill_causal_mask(mask, 5);
    upload(p.mask, mask.data(), mask.size());
    f.compute(p.graph);
    // The prefill returns logits for its last token only, hence one row.
    expect_close(read(p.logits), {want[4]});

    ASSERT_EQ(fresh_graph_ctx(s, 64), TRANSCRIBE_STATUS_OK);
    StepGraph v;
    build_verify_graph(v, s.compute_ctx, f.m().weights, f.m().hparams, s.kv, s.ada_scale, 2, 7, flash);
    ASSERT_NE(v.graph, nullptr);
    ASSERT_EQ(alloc_graph(s, f.m(), v.graph, "alloc failed"), TRANSCRIBE_STATUS_OK);
    upload(v.input_ids, ids.data() + 5, 2);
    upload(v.audio_in, rows.data() + 5 * Hd, 2 * Hd);
    upload(v.positions, pos.data() + 5, 2);
    // The cache rows that the two new tokens are written to, right behind the five from the
    // prefill.
    const int64_t vrows[2] = {5, 6};
    upload(v.rows, vrows, 2);
    // Two rows of seven columns. The token at position 5 sees columns 0 to 5 and must not see
    // column 6, which belongs to the token after it; the token at position 6 sees all seven.
    std::vector<ggml_fp16_t> vmask(14, hidden);
    for (int j = 0; j < 7; ++j) {
      if (j <= 5) vmask[static_cast<size_t>(j)] = zero;
      vmask[static_cast<size_t>(7 + j)] = zero;
    }
    upload(v.mask, vmask.data(), vmask.size());
    f.compute(v.graph);
    expect_close(read(v.logits), {want[5], want[6]});

    ASSERT_EQ(fresh_graph_ctx(s, 64), TRANSCRIBE_STATUS_OK);
    StepGraph st;
    // A wider view than the rows written: the mask hides the rest.
    build_step_graph(st, s.compute_ctx, f.m().weights, f.m().hparams, s.kv, s.ada_scale, 16, flash);
    ASSERT_NE(st.graph, nullptr);
    ASSERT_EQ(alloc_graph(s, f.m(), st.graph, "alloc failed"), TRANSCRIBE_STATUS_OK);
    upload(st.input_ids, ids.data() + 6, 1);
    upload(st.audio_in, rows.data() + 6 * Hd, Hd);
    upload(st.positions, pos.data() + 6, 1);
    // Row 6 was already filled by the verify. Feeding the same token again overwrites it in place,
    // and the logits must still equal want[6].
    const int64_t row = 6;
    upload(st.rows, &row, 1);
    // The view is 16 wide but only rows 0 to 6 are written, so columns 7 to 15 stay hidden.
    // Without that, unwritten cache rows would take part in the attention.
    std::vector<ggml_fp16_t> smask(16, hidden);
    for (int j = 0; j < 7; ++j) smask[static_cast<size_t>(j)] = zero;
    upload(st.mask, smask.data(), smask.size());
    f.compute(st.graph);
    expect_close(read(st.logits), {want[6]});
    int32_t best = -1;
    // The graph picks the best token itself, as a 32-bit integer. It must agree with a search over
    // the logits read back, since either may be used to choose the next token.
    ggml_backend_tensor_get(st.argmax, &best, 0, sizeof best);
    EXPECT_EQ(best, argmax(read(st.logits).data(), V));
  }
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test
