// MedASR through the C interface on tiny models; its encoder graph against a
// plain pass, batch-norm folding and greedy CTC.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "medasr/model.hpp"
#include "support/log_capture.hpp"
#include "support/medasr_tiny.hpp"

namespace transcribe::medasr::test {
namespace {

using cohere::test::Engine;
using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::logged;

// The cast is unchecked and the pointer is dereferenced, so a test must first assert that its
// engine has loaded a model.
const MedAsrModel& model_of(const Engine& e) { return *static_cast<const MedAsrModel*>(e.model); }

// A token's id with its start and end in milliseconds, copied out of the session so that results
// of one run can be kept and compared after the next.
struct Tok {
  int32_t id;
  int64_t t0, t1;
};
// A negative `batch` reads the result of a single run, any other value the item with that index in
// the last batch. A failed fetch is reported, but the entry is still added, so the size of the
// list equals the count the session gave.
std::vector<Tok> tokens_of(transcribe_session* s, int32_t batch = -1) {
  std::vector<Tok> out;
  const int32_t n = batch < 0 ? transcribe_n_tokens(s) : transcribe_batch_n_tokens(s, batch);
  for (int32_t i = 0; i < n; ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(batch < 0 ? transcribe_get_token(s, i, &t) : transcribe_batch_get_token(s, batch, i, &t),
              TRANSCRIBE_STATUS_OK);
    out.push_back({t.id, t.t0_ms, t.t1_ms});
  }
  return out;
}

// Each row damages one part of a tiny model and expects the load to fail with a certain log line
// and no model left behind. Most rows give the full message, numbers included, so a change of
// wording has to be made here too.
TEST(MedAsrModel, RefusesBadFiles) {
  const Spec s;
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
    // Storage types by tensor name, for damage that lies in the tensors and not in the keys. The
    // default lets the other rows leave it out.
    std::map<std::string, ggml_type> types = {};
  };
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  // 8 hidden values over 3 heads leave a remainder of 2. Zero heads has a row of its own because a
  // remainder by zero is undefined in C++, so it has to be caught before the division. The "huge"
  // row uses 2147483648, one past the largest int32. The last row has an empty edit: its keys are
  // sound, and the running variance stored in half precision is the damage.
  for (const Case& c : std::vector<Case>{
           {"heads",
            [](gguf_context* g) {
              gguf_set_val_u32(g, "stt.medasr.encoder.hidden", 8);
              gguf_set_val_u32(g, "stt.medasr.encoder.n_heads", 3);
            },
            "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=3)"},
           {"no heads", u32("stt.medasr.encoder.n_heads", 0), "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
           {"stride", u32("stt.medasr.encoder.sub_stride", 3),
            "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
           {"rope", [](gguf_context* g) { gguf_set_val_str(g, "stt.medasr.encoder.rope_type", "linear"); },
            "medasr: unsupported rope_type=linear (expected default)"},
           {"mel bins", u32("stt.medasr.encoder.num_mel_bins", 80), "medasr: encoder.num_mel_bins (80) != frontend.num_mels (8)"},
           {"kernel", u32("stt.medasr.encoder.conv_kernel", 0), "medasr: conv_kernel (0) and sub_kernel (3) must be at least 1"},
           {"sub kernel", u32("stt.medasr.encoder.sub_kernel", 0), "medasr: conv_kernel (3) and sub_kernel (0) must be at least 1"},
           {"hop", u32("stt.frontend.hop_length", 0), "medasr: frontend sizes invalid"},
           {"window", u32("stt.frontend.win_length", 1024), "medasr: frontend sizes invalid"},
           {"huge", u32("stt.medasr.encoder.intermediate", 1u << 31), "is out of range"},
           {"missing", [](gguf_context* g) { gguf_remove_key(g, "stt.frontend.mel_upper_hz"); },
            "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
           {"bn type", {}, "enc.blocks.1.conv_bn.running_var", {{"enc.blocks.1.conv_bn.running_var", GGML_TYPE_F16}}},
       }) {
    SCOPED_TRACE(c.name);
    // Opened before the engine, because the load happens while the engine is constructed and its
    // messages would otherwise be missed.
    LogCapture log;
    Engine e(std::string("ma_bad_") + c.name, keys(s, c.edit), make_weights(s), 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
}

// Batch norm at inference is (x - mean) * g / sqrt(var + eps) + bias. The loader folds it to x *
// scale + shift with scale = g / sqrt(var + eps) and shift = bias - mean * scale. The test works
// both out again from the raw weights, for each layer and channel.
TEST(MedAsrModel, LoadsAndFoldsBatchNorm) {
  const Spec s;
  WeightMap w = make_weights(s);
  // With a variance of zero the epsilon is all that keeps the division finite. The divisor is then
  // sqrt(1e-5), about 0.0031623, which is the number checked further down.
  w["enc.blocks.1.conv_bn.running_var"].data[3] = 0.0f;
  Engine e("ma_load", keys(s), w);
  ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
  const auto& m = model_of(e);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "medasr");
  EXPECT_EQ(m.capabilities.max_audio_ms, 200000);
  EXPECT_EQ(m.capabilities.timestamps, 4u);
  // Each of the two subsampling convolutions halves the frame rate, so one encoder frame spans 4
  // mel frames; 40 ms means a mel frame every 10 ms.
  EXPECT_EQ(ms_per_encoder_frame(m.hparams), 40);
  ASSERT_EQ(m.weights.bn_scale.size(), 2u);
  for (int l = 0; l < 2; ++l)
    for (int c = 0; c < s.h; ++c) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".conv_bn.";
      const double g = at(w, p + "weight")[static_cast<size_t>(c)], v = at(w, p + "running_var")[static_cast<size_t>(c)];
      const double scale = g / std::sqrt(v + 1e-5);
      // The tolerance grows with the value because the scale becomes large where the variance is
      // small.
      EXPECT_NEAR(m.weights.bn_scale[static_cast<size_t>(l)][static_cast<size_t>(c)], scale, 1e-4 * std::fabs(scale));
      const double shift = at(w, p + "bias")[static_cast<size_t>(c)] - at(w, p + "running_mean")[static_cast<size_t>(c)] * scale;
      EXPECT_NEAR(m.weights.bn_shift[static_cast<size_t>(l)][static_cast<size_t>(c)], shift, 1e-4 * std::max(1.0, std::fabs(shift)));
    }
  EXPECT_NEAR(m.weights.bn_scale[1][3], at(w, "enc.blocks.1.conv_bn.weight")[3] / 0.0031623, 1e-2);
  // Each convolution has kernel 3, stride 2 and no padding, so n frames become (n - 3) / 2 + 1.
  // 100 gives 49 and then 24. 7 gives 3 and then 1, the shortest input with any output. 6 gives 2,
  // which is less than the kernel, so the result is 0.
  EXPECT_EQ(encoder_frames(m.hparams, 100), 24);
  EXPECT_EQ(encoder_frames(m.hparams, 7), 1);
  EXPECT_EQ(encoder_frames(m.hparams, 6), 0);
}

// Greedy CTC takes the best id per frame, merges repeats and drops the blank, here id 0. In the
// first row the second 5 is merged, the blank lets 5 start anew at frame 3, and the withheld 2
// does the same for frame 5. The second row shows that a tokenizer without token types withholds
// 1, 2 and 3. The frame kept is the first of each run.
TEST(MedAsrDecode, GreedyCtcTable) {
  struct Case {
    std::vector<int32_t> best, ids, frames;
  };
  for (const Case& c : std::vector<Case>{{{5, 5, 0, 5, 2, 5, 7}, {5, 5, 5, 7}, {0, 3, 5, 6}},
                                         {{1, 2, 3, 3}, {}, {}},
                                         {{4, 4, 4}, {4}, {0}}}) {
    const int32_t V = 10, T = static_cast<int32_t>(c.best.size());
    std::vector<float> logits(static_cast<size_t>(V * T), 0.0f);
    // One raised value per frame over zeros makes the wanted id the clear maximum. The logits lie
    // frame by frame, V values each.
    for (int32_t t = 0; t < T; ++t) logits[static_cast<size_t>(t * V + c.best[static_cast<size_t>(t)])] = 3.0f;
    std::vector<int32_t> ids, frames;
    const Tokenizer untyped;
    ctc_greedy(logits.data(), V, T, 0, withheld_ids(untyped), ids, frames);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
}

// When the tokenizer states its types, those decide what is withheld: type 3 is control and type 1
// a normal piece. Id 3 is therefore kept here, though the untyped table above drops it. Ids 2, 6
// and 1 go, at frames 2, 4 and 5, and the 4 at frame 3 counts as new because the withheld 2 stands
// between it and the 4 before it.
TEST(MedAsrDecode, TheTokenizersControlTokensAreWithheldAndALoneWordMarkIsKept) {
  Tokenizer tok;
  tok.token_types = {3, 3, 3, 1, 1, 1, 3};  // pad, end, unknown, word mark, two pieces, a sentinel
  const std::vector<int32_t> best{3, 4, 2, 4, 6, 1, 3, 5};
  const int32_t V = 7, T = static_cast<int32_t>(best.size());
  std::vector<float> logits(static_cast<size_t>(V * T), 0.0f);
  for (int32_t t = 0; t < T; ++t) logits[static_cast<size_t>(t * V + best[static_cast<size_t>(t)])] = 3.0f;
  std::vector<int32_t> ids, frames;
  ctc_greedy(logits.data(), V, T, 0, withheld_ids(tok), ids, frames);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 4, 4, 3, 5}));
  EXPECT_EQ(frames, (std::vector<int32_t>{0, 1, 3, 6, 7}));
}

// Compares the logits of the ggml graph with a plain computation of the same encoder. The same
// Spec feeds the keys, the weights and the reference, so the two factors changed here reach both
// sides.
TEST(MedAsrGraph, EncoderMatchesReference) {
  Spec s;
  s.ff_w1 = 0.5f;
  s.conv_w0 = 0.8f;
  const WeightMap w = make_weights(s, 59);
  Engine e("ma_graph", keys(s), w, 0, 0, {{"enc.blocks.0.attn_k.weight", GGML_TYPE_F16}});
  ASSERT_NE(e.model, nullptr);
  WeightMap wr = w;  // the reference reads the half-precision table as stored
  // Half precision rounds by up to about 5e-4 of a value, more than the tolerance of the
  // comparison. Rounding the reference's copy in the same way leaves only differences in the
  // computation.
  for (float& v : wr["enc.blocks.0.attn_k.weight"].data) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  const auto& m = model_of(e);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // 7 frames are the fewest that yield an encoder frame, so attention runs over a single position;
  // 30 become 14 and then 6.
  for (int T : {7, 30}) {
    SCOPED_TRACE(T);
    Lcg rng{static_cast<uint32_t>(T)};
    std::vector<float> frames(static_cast<size_t>(s.M * T));
    for (float& v : frames) v = static_cast<float>(rng.next());
    encdec::GraphCtx ctx;
    ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 4u << 20));
    const EncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, T, "CPU", 1, true);
    ASSERT_NE(g.graph, nullptr);
    // No mask input is built for this graph, so there is none to fill before the compute.
    EXPECT_EQ(g.attn_pad_mask, nullptr);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // Has to come before the tensor_set calls below: until the graph is allocated its inputs have
    // no memory to write to.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    const int Tp = encoder_frames(m.hparams, T);
    ASSERT_EQ(g.positions->ne[0], Tp);
    std::vector<int32_t> pos(static_cast<size_t>(Tp));
    for (int i = 0; i < Tp; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The folded batch-norm values are inputs of the graph and not stored weights, so they must be
    // uploaded for each graph, layer by layer. Left out, they would hold whatever the buffer
    // contained.
    for (size_t l = 0; l < g.bn_scale.size(); ++l) {
      ggml_backend_tensor_set(g.bn_scale[l], m.weights.bn_scale[l].data(), 0, ggml_nbytes(g.bn_scale[l]));
      ggml_backend_tensor_set(g.bn_shift[l], m.weights.bn_shift[l].data(), 0, ggml_nbytes(g.bn_shift[l]));
    }
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
    const Vec want = ref_encoder(wr, s, frames, T);
    ASSERT_EQ(got.size(), want.size());
    // Absolute to 1e-4 for values up to 1 and relative beyond that.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
    ggml_gallocr_free(alloc);
    ctx.reset();
  }
  ggml_backend_free(cpu);
}

// Models built to favour one id in every frame, so the whole clip collapses to one token and the
// expected text is known without a reference.
TEST(MedAsrRun, KnownOutputOfConstantModels) {
  const Spec s;
  Engine a("ma_const5", keys(s), constant_weights(s, 5));
  ASSERT_NE(a.session, nullptr);
  ASSERT_EQ(a.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  const auto toks = tokens_of(a.session);
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].id, 5);
  EXPECT_EQ(toks[0].t0, 0);
  // The token ends one encoder frame after its start, although the same id is the best one to the
  // end of the clip: repeats are merged and do not lengthen it.
  EXPECT_EQ(toks[0].t1, 40);
  EXPECT_STREQ(transcribe_full_text(a.session), "b");
  EXPECT_EQ(transcribe_returned_timestamp_kind(a.session), 4u);
  EXPECT_EQ(transcribe_n_segments(a.session), 0);

  // Id 2 is withheld, so nothing is left to return. That is still a successful run with an empty
  // text, and the timestamp kind is reported as usual.
  Engine b("ma_const2", keys(s), constant_weights(s, 2));
  ASSERT_EQ(b.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_n_tokens(b.session), 0);
  EXPECT_STREQ(transcribe_full_text(b.session), "");
  EXPECT_EQ(transcribe_returned_timestamp_kind(b.session), 4u);

  Engine c("ma_const6", keys(s), constant_weights(s, 6));
  ASSERT_EQ(c.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  // The piece carries a leading space. The raw text keeps it and the full text is trimmed.
  EXPECT_STREQ(transcribe_raw_text(c.session), " c");
  EXPECT_STREQ(transcribe_full_text(c.session), "c");
  // Too little audio for one encoder frame.
  EXPECT_EQ(c.run(tone(1000)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);

  // An abort callback that answers yes stops the run before any work.
  transcribe_set_abort_callback(c.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(c.run(tone(16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(transcribe_was_aborted(c.session));
  // The callback belongs to the session and not to one run, so it is taken off again to leave the
  // session usable.
  transcribe_set_abort_callback(c.session, nullptr, nullptr);
}

// Items of a batch differ in length, so the short one is padded. Its padding must change neither
// its own tokens nor those of its neighbours, which is why each item is compared with a run of the
// same clip alone.
TEST(MedAsrBatch, RaggedBatchEqualsSingleRuns) {
  const Spec s;
  Engine e("ma_batch", keys(s), make_weights(s, 61));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> a = tone(16000), b = tone(7000, 900.0), c = tone(16000, 300.0);
  std::vector<std::vector<Tok>> single;
  for (const auto* x : {&a, &b, &c}) {
    ASSERT_EQ(e.run(*x), TRANSCRIBE_STATUS_OK);
    // Copied at once, because the next run replaces the session's result.
    single.push_back(tokens_of(e.session));
  }
  const float* pcm[] = {a.data(), b.data(), c.data()};
  const int32_t n[] = {16000, 7000, 16000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const auto got = tokens_of(e.session, i);
    ASSERT_EQ(got.size(), single[static_cast<size_t>(i)].size()) << i;
    for (size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].id, single[static_cast<size_t>(i)][j].id);
      EXPECT_EQ(got[j].t0, single[static_cast<size_t>(i)][j].t0);
    }
  }
  // Guards the comparison above: with no tokens at all, the loops would have compared nothing and
  // passed.
  EXPECT_FALSE(single[0].empty());
  // A null clip in the middle fails alone, with its own status, while the batch as a whole
  // succeeds. Results keep the index of their input, so item 2 is clip b and is compared with
  // single[1].
  const float* holes[] = {a.data(), nullptr, b.data()};
  const int32_t hn[] = {16000, 0, 7000};
  ASSERT_EQ(transcribe_run_batch(e.session, holes, hn, 3, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(tokens_of(e.session, 2).size(), single[1].size());
}

}  // namespace
}  // namespace transcribe::medasr::test
