// GigaAM through the C interface on tiny models; its FFT, front end, encoder
// graph and host decoders against plain computations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "gigaam/model.hpp"
#include "support/gigaam_tiny.hpp"
#include "support/log_capture.hpp"

namespace transcribe::gigaam::test {
namespace {

using cohere::test::Engine;
using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::logged;

const GigaamModel& model_of(const Engine& e) { return *static_cast<const GigaamModel*>(e.model); }

std::vector<transcribe_token> tokens_of(transcribe_session* s) {
  std::vector<transcribe_token> out;
  for (int32_t i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(s, i, &t), TRANSCRIBE_STATUS_OK);
    out.push_back(t);
  }
  return out;
}

TEST(GigaamModel, RefusesBadFiles) {
  struct Case {
    const char* name;
    bool ctc;
    std::function<void(gguf_context*)> edit;
    std::string line;
    std::map<std::string, ggml_type> types = {};
  };
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  for (const Case& c : std::vector<Case>{
           {"head kind", false, [](gguf_context* g) { gguf_set_val_str(g, "stt.gigaam.head_kind", "RNNT"); },
            "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
           {"heads", false, u32("stt.gigaam.encoder.n_heads", 7),
            "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=7)"},
           {"no heads", true, u32("stt.gigaam.encoder.n_heads", 0),
            "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
           {"attention", false,
            [](gguf_context* g) { gguf_set_val_str(g, "stt.gigaam.encoder.self_attention_model", "rel_pos"); },
            "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
           {"conv norm", false,
            [](gguf_context* g) { gguf_set_val_str(g, "stt.gigaam.encoder.conv_norm_type", "batch_norm"); },
            "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
           {"ctc width", true, u32("stt.gigaam.head.feat_in", 8), "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
           {"pred vocab", false, u32("stt.gigaam.predictor.vocab", 8), "gigaam: pred_vocab (8) != joint_n_classes (9)"},
           {"pred layers", false, u32("stt.gigaam.predictor.n_layers", 0),
            "gigaam: predictor.n_layers (0) must be at least 1"},
           {"hop", false, u32("stt.frontend.hop_length", 0), "gigaam: front end needs hop_length"},
           {"n_fft", true, u32("stt.frontend.n_fft", 0), "gigaam: front end needs hop_length"},
           {"mels", false, u32("stt.frontend.num_mels", 0), "gigaam: front end needs hop_length"},
           {"window", false, u32("stt.frontend.win_length", 600), "win_length=600"},
           {"even kernel", false, u32("stt.gigaam.encoder.conv_kernel", 4),
            "gigaam: conv_kernel (4) and subs_kernel_size (3) must be odd"},
           {"even sub kernel", true, u32("stt.gigaam.encoder.subs_kernel_size", 2),
            "gigaam: conv_kernel (3) and subs_kernel_size (2) must be odd"},
           {"feat_in", false, u32("stt.gigaam.encoder.feat_in", 80), "gigaam: encoder.feat_in (80) != frontend.num_mels (8)"},
           {"huge", false, u32("stt.gigaam.encoder.d_ff", 1u << 30), "is out of range"},
           {"clamp max", false, [](gguf_context* g) { gguf_remove_key(g, "stt.frontend.log_clamp_max"); },
            "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
           {"bias type", false, {}, "joint.out.bias", {{"joint.out.bias", GGML_TYPE_F16}}},
           {"block tensor", true, {}, "enc.blocks.1.conv.depthwise.bias", {{"enc.blocks.1.conv.depthwise.bias", GGML_TYPE_F16}}},
       }) {
    SCOPED_TRACE(c.name);
    Spec s;
    s.ctc = c.ctc;
    LogCapture log;
    Engine e(std::string("gg_bad_") + c.name, keys(s, c.edit), make_weights(s), 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
}

TEST(GigaamModel, LoadsEitherHeadWithItsOwnKeysOnly) {
  Spec ctc;
  ctc.ctc = true;
  Engine a("gg_ctc", keys(ctc), make_weights(ctc));
  ASSERT_EQ(a.load_status, TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_model_variant_string(a.model), "gigaam-v3-e2e-rnnt");
  EXPECT_EQ(model_of(a).capabilities.max_audio_ms, 25000);
  EXPECT_EQ(model_of(a).capabilities.timestamps, 4u);
  EXPECT_EQ(model_of(a).host.ctc_w.size(), static_cast<size_t>(16 * 9));
  EXPECT_TRUE(model_of(a).host.embed.empty());

  const Spec r;
  const WeightMap w = make_weights(r);
  Engine b("gg_rnnt", keys(r, [](gguf_context* g) { gguf_set_val_str(g, "stt.variant", "v2"); }), w, 0, 0,
           {{"joint.out.weight", GGML_TYPE_Q8_0}, {"pred.lstm.0.Wx", GGML_TYPE_F16}});
  ASSERT_EQ(b.load_status, TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_model_variant_string(b.model), "v2");
  // Quantised and half-precision tables come to the host as floats.
  const auto& h = model_of(b).host;
  ASSERT_EQ(h.joint_out_w.size(), w.at("joint.out.weight").data.size());
  for (size_t i = 0; i < h.joint_out_w.size(); ++i) EXPECT_NEAR(h.joint_out_w[i], w.at("joint.out.weight").data[i], 0.02);
  ASSERT_EQ(h.wx.size(), 1u);
  for (size_t i = 0; i < h.wx[0].size(); ++i) EXPECT_NEAR(h.wx[0][i], w.at("pred.lstm.0.Wx").data[i], 1e-3);
  EXPECT_TRUE(h.ctc_w.empty());
}

TEST(GigaamFrontEnd, FftEqualsDirectTransform) {
  for (int n : {1, 5, 400, 512}) {
    SCOPED_TRACE(n);
    Lcg rng{static_cast<uint32_t>(n)};
    std::vector<float> x(2 * static_cast<size_t>(n)), X(8 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = static_cast<float>(rng.next());
    const std::vector<float> in(x.begin(), x.begin() + n);
    fft_radix2(x.data(), n, X.data());
    for (int k = 0; k < n; ++k) {
      std::complex<double> want = 0;
      for (int j = 0; j < n; ++j) want += static_cast<double>(in[static_cast<size_t>(j)]) * std::polar(1.0, -2 * M_PI * j * k / n);
      EXPECT_NEAR(X[2 * static_cast<size_t>(k)], want.real(), 2e-4 * std::sqrt(n)) << k;
      EXPECT_NEAR(X[2 * static_cast<size_t>(k) + 1], want.imag(), 2e-4 * std::sqrt(n)) << k;
    }
  }
  std::vector<float> impulse(10, 0.0f), X(20);
  impulse[0] = 1.0f;
  fft_radix2(impulse.data(), 5, X.data());
  for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(X[2 * static_cast<size_t>(k)], 1.0f);
}

TEST(GigaamFrontEnd, LogMelFramesAndValues) {
  const Spec s;
  Engine e("gg_mel", keys(s), make_weights(s));
  ASSERT_NE(e.model, nullptr);
  HostMelFrontend fe = model_of(e).mel;
  EXPECT_EQ(count_mel_frames(fe, 16000), 98);
  EXPECT_EQ(count_mel_frames(fe, 400), 1);
  EXPECT_EQ(count_mel_frames(fe, 399), 0);
  std::vector<float> out;
  int32_t T = -1;
  EXPECT_EQ(compute_log_mel(fe, tone(399).data(), 399, out, T, 2), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(T, -1);
  const std::vector<float> zeros(1000, 0.0f);
  ASSERT_EQ(compute_log_mel(fe, zeros.data(), 1000, out, T, 0), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(T, 4);
  for (float v : out) EXPECT_NEAR(v, -20.7233f, 1e-4);
  // A tone, against a direct transform per frame: mel-major, the window at the frame start.
  const std::vector<float> x = tone(1300, 700.0);
  ASSERT_EQ(compute_log_mel(fe, x.data(), 1300, out, T, 3), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(T, 6);
  for (int t = 0; t < T; ++t)
    for (int m = 0; m < fe.n_mels; ++m) {
      double mel = 0;
      for (int k = 0; k < fe.n_bins; ++k) {
        std::complex<double> X = 0;
        for (int j = 0; j < fe.win_length; ++j)
          X += static_cast<double>(x[static_cast<size_t>(t * fe.hop_length + j)]) * fe.window[static_cast<size_t>(j)] *
               std::polar(1.0, -2 * M_PI * j * k / fe.n_fft);
        mel += fe.filterbank[static_cast<size_t>(m * fe.n_bins + k)] * std::norm(X);
      }
      const double want = std::log(std::min(std::max(mel, 1e-9), 1e9));
      EXPECT_NEAR(out[static_cast<size_t>(m * T + t)], want, 1e-4 * std::max(1.0, std::fabs(want)));
    }
}

// The encoder graph against the plain pass, on the soft-max path (CPU name)
// and the fused one (another backend's name).
TEST(GigaamGraph, EncoderMatchesReference) {
  const Spec s;
  const WeightMap w = make_weights(s, 43);
  Engine e("gg_graph", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = model_of(e);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  for (int T : {1, 23}) {
    for (const char* name : {"CPU", "Metal"}) {
      SCOPED_TRACE(std::to_string(T) + " " + name);
      Lcg rng{static_cast<uint32_t>(T)};
      std::vector<float> mel(static_cast<size_t>(s.M * T));
      for (float& v : mel) v = static_cast<float>(rng.next());
      encdec::GraphCtx ctx;
      ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 4u << 20));
      const EncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, T, name, 1, true);
      ASSERT_NE(g.graph, nullptr);
      EXPECT_EQ(g.attn_pad_mask, nullptr);
      EXPECT_EQ(g.mid_index, 0);
      EXPECT_EQ(g.last_index, 1);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
      ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
      const int Tp = encoder_frames(T);
      std::vector<int32_t> pos(static_cast<size_t>(Tp));
      for (int i = 0; i < Tp; ++i) pos[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
      std::vector<float> got(static_cast<size_t>(ggml_nelements(g.encoded)));
      ggml_backend_tensor_get(g.encoded, got.data(), 0, got.size() * sizeof(float));
      const Vec want = ref_encoder(w, s, mel, T);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
      ggml_gallocr_free(alloc);
      ctx.reset();
    }
  }
  ggml_backend_free(cpu);
  EXPECT_EQ(encoder_frames(1000), 250);
}

TEST(GigaamDecode, CtcCollapseTable) {
  HParams hp;
  hp.head_kind = kCtc;
  hp.d_model = 2;
  hp.head_classes = 9;  // class 8 is the blank
  // Frame input (is_blank, c): the blank scores 10 is_blank - 5, class v < 8
  // scores 2 v c - v^2, largest at v = c.
  HostDecoderWeights w;
  w.ctc_w.assign(18, 0.0f);
  w.ctc_b.assign(9, 0.0f);
  w.ctc_w[16] = 10.0f;
  w.ctc_b[8] = -5.0f;
  for (int v = 0; v < 8; ++v) {
    w.ctc_w[static_cast<size_t>(v * 2 + 1)] = static_cast<float>(2 * v);
    w.ctc_b[static_cast<size_t>(v)] = -static_cast<float>(v * v);
  }
  struct Case {
    std::vector<int32_t> best, ids, frames;
  };
  for (const Case& c : std::vector<Case>{{{8, 7, 7, 8, 7, 3, 3}, {7, 7, 3}, {1, 4, 5}},
                                         {{8, 8, 8}, {}, {}},
                                         {{0, 0, 1, 0}, {0, 1, 0}, {0, 2, 3}}}) {
    std::vector<float> enc;
    for (int32_t b : c.best) {
      enc.push_back(b == 8 ? 1.0f : 0.0f);
      enc.push_back(b == 8 ? 0.0f : static_cast<float>(b));
    }
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(decode_ctc_greedy(w, hp, enc.data(), static_cast<int32_t>(c.best.size()), ids, frames),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
  // Host arrays of the wrong size answer 1 with the shape line.
  LogCapture log;
  w.ctc_b.pop_back();
  const float enc[2] = {0, 0};
  std::vector<int32_t> ids, frames;
  EXPECT_EQ(decode_ctc_greedy(w, hp, enc, 1, ids, frames), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=18 expected=18, ctc_b=8 expected=9)"));
}

TEST(GigaamDecode, TransducerEqualsFrameByFrameGreedy) {
  for (int layers : {1, 2}) {
    for (uint32_t seed : {3u, 9u, 21u}) {
      SCOPED_TRACE(std::to_string(layers) + "/" + std::to_string(seed));
      Spec s;
      s.pred_layers = layers;
      WeightMap w = make_weights(s, seed);
      // A blank bias that lets some frames emit and others not.
      w["joint.out.bias"].data[8] = 0.4f;
      Engine e("gg_rnnt_ref", keys(s), w);
      ASSERT_NE(e.model, nullptr);
      const auto& m = model_of(e);
      const int T = 70;
      Lcg rng{seed + 1};
      std::vector<float> enc(static_cast<size_t>(T * s.d));
      for (float& v : enc) v = static_cast<float>(2.0 * rng.next());
      std::vector<int32_t> ids, frames, want_ids, want_frames;
      ASSERT_EQ(decode_rnnt_greedy(m.host, m.hparams, enc.data(), T, 10, ids, frames), TRANSCRIBE_STATUS_OK);
      ref_rnnt(w, s, enc, T, want_ids, want_frames);
      EXPECT_EQ(ids, want_ids);
      EXPECT_EQ(frames, want_frames);
      EXPECT_FALSE(ids.empty());
    }
  }
}

TEST(GigaamRun, KnownOutputOfConstantModels) {
  Spec c;
  c.ctc = true;
  Engine a("gg_const_ctc", keys(c), constant_weights(c, 2));
  ASSERT_NE(a.session, nullptr);
  ASSERT_EQ(a.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  auto toks = tokens_of(a.session);
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].id, 2);
  EXPECT_EQ(toks[0].t0_ms, 0);
  EXPECT_EQ(toks[0].t1_ms, 40);
  EXPECT_STREQ(toks[0].text, "\xE2\x96\x81" "c");
  EXPECT_EQ(transcribe_returned_timestamp_kind(a.session), 4u);
  EXPECT_STREQ(transcribe_raw_text(a.session), " c");
  EXPECT_STREQ(transcribe_full_text(a.session), "c");

  const Spec r;
  Engine b("gg_const_rnnt", keys(r), constant_weights(r, 1));
  ASSERT_NE(b.session, nullptr);
  ASSERT_EQ(b.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  toks = tokens_of(b.session);
  ASSERT_EQ(toks.size(), 250u);
  EXPECT_EQ(toks.back().t0_ms, 960);
  EXPECT_EQ(toks.back().t1_ms, 1000);

  Engine blank("gg_const_blank", keys(r), constant_weights(r, 8));
  ASSERT_EQ(blank.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_n_tokens(blank.session), 0);
  EXPECT_STREQ(transcribe_full_text(blank.session), "");
  EXPECT_EQ(transcribe_returned_timestamp_kind(blank.session), 4u);

  EXPECT_EQ(b.run(tone(399)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_n_tokens(b.session), 0);

  // An abort callback that answers yes stops the run before any work.
  transcribe_set_abort_callback(b.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(b.run(tone(16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(transcribe_was_aborted(b.session));
  transcribe_set_abort_callback(b.session, nullptr, nullptr);
}

TEST(GigaamRun, LongAudioAndMissingBlocks) {
  Spec s;
  s.ctc = true;
  Engine e("gg_long", keys(s), constant_weights(s, 2));
  ASSERT_NE(e.session, nullptr);
  for (int n : {400000, 400016}) {
    LogCapture log;
    ASSERT_EQ(e.run(std::vector<float>(static_cast<size_t>(n), 0.01f)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(logged(log, "gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; "
                          "transcription may be degraded. Split long audio into <=25 s segments."),
              n > 400000);
  }
  s.layers = 0;
  Engine none("gg_none", keys(s), make_weights(s));
  ASSERT_NE(none.session, nullptr);
  LogCapture log;
  EXPECT_EQ(none.run(tone(16000)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing"));
}

TEST(GigaamBatch, RaggedBatchEqualsSingleRuns) {
  for (bool ctc : {false, true}) {
    SCOPED_TRACE(ctc ? "ctc" : "rnnt");
    Spec s;
    s.ctc = ctc;
    WeightMap w = make_weights(s, 47);
    if (!ctc) w["joint.out.bias"].data[8] = 0.4f;
    Engine e(ctc ? "gg_batch_ctc" : "gg_batch_rnnt", keys(s), w);
    ASSERT_NE(e.session, nullptr);
    const std::vector<float> a = tone(16000), b = tone(8000, 900.0), c = tone(16000, 300.0);
    std::vector<std::vector<int32_t>> single;
    std::vector<std::vector<int64_t>> single_t;
    for (const auto* x : {&a, &b, &c}) {
      ASSERT_EQ(e.run(*x), TRANSCRIBE_STATUS_OK);
      std::vector<int32_t> ids;
      std::vector<int64_t> times;
      for (const auto& t : tokens_of(e.session)) ids.push_back(t.id), times.push_back(t.t0_ms);
      single.push_back(ids);
      single_t.push_back(times);
    }
    const float* pcm[] = {a.data(), b.data(), c.data()};
    const int32_t n[] = {16000, 8000, 16000};
    ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
    for (int32_t i = 0; i < 3; ++i) {
      std::vector<int32_t> ids;
      std::vector<int64_t> times;
      for (int32_t j = 0; j < transcribe_batch_n_tokens(e.session, i); ++j) {
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_batch_get_token(e.session, i, j, &t), TRANSCRIBE_STATUS_OK);
        ids.push_back(t.id);
        times.push_back(t.t0_ms);
      }
      EXPECT_EQ(ids, single[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(times, single_t[static_cast<size_t>(i)]) << i;
    }
    const float* holes[] = {a.data(), nullptr, b.data()};
    const int32_t hn[] = {16000, 100, 8000};
    ASSERT_EQ(transcribe_run_batch(e.session, holes, hn, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
    EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_batch_n_tokens(e.session, 2), static_cast<int32_t>(single[1].size()));
  }
}

}  // namespace
}  // namespace transcribe::gigaam::test
