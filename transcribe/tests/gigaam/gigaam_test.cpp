// GigaAM through the C interface on tiny models; its FFT, front end, encoder
// graph and host decoders against plain computations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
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

// The cast is unchecked and e.model is dereferenced at once, so callers assert the load status or
// a non-null model first.
const GigaamModel& model_of(const Engine& e) { return *static_cast<const GigaamModel*>(e.model); }

// The gigaam package's v2 encoder: the 2-D stem, folded batch norm and centred frames of a whole FFT.
Spec v2(bool ctc = false) {
  Spec s;
  s.ctc = ctc;
  s.conv2d = s.batch_norm = s.center = true;
  // The loader refuses centred frames unless the window fills the whole FFT, and the default spec
  // has a window of 400 in an FFT of 512, so the FFT is shrunk to the window here.
  s.n_fft = s.win;
  return s;
}

// Copies the tokens of the session's last run, so they can be compared after another run replaces
// them. The check inside is EXPECT because gtest's ASSERT returns without a value, which a
// function with a result cannot do.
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

// Each case takes keys and tensors that agree, spoils one key or one tensor's type, and expects
// the load to fail with no model and a log line that names the cause.
TEST(GigaamModel, RefusesBadFiles) {
  struct Case {
    const char* name;
    bool ctc;
    // Left empty in the cases whose fault is a tensor's type rather than a key.
    std::function<void(gguf_context*)> edit;
    std::string line;
    // Storage types by tensor name, replacing the type the tensor would otherwise be written with.
    std::map<std::string, ggml_type> types = {};
    // Starts from the v2 spec, for faults that show only against a 2-D stem, batch norm or centred
    // frames.
    bool v2 = false;
  };
  // Both helpers capture by value, since the returned edit runs long after the helper's own
  // arguments are gone.
  auto str = [](const char* k, const char* v) { return [=](gguf_context* g) { gguf_set_val_str(g, k, v); }; };
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  // The numbers in the expected lines follow from the tiny spec: d_model 16 leaves a remainder of
  // 2 with 7 heads, and a predictor vocabulary of 8 disagrees with 9 joint classes. Zero heads
  // must give the same line as 7, although a remainder by zero has no value. Some lines are just
  // the part of the message that tells the case apart.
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
           {"conv norm", false, str("stt.gigaam.encoder.conv_norm_type", "group_norm"),
            "gigaam: unsupported conv_norm_type=group_norm (expected layer_norm or batch_norm)"},
           // Keys that contradict the tensors: each names the tensor it does not find as it says.
           {"batch norm key", false, str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
            "gigaam: missing tensor \"enc.blocks.0.conv.bn.scale\""},
           {"layer norm key", true, str("stt.gigaam.encoder.conv_norm_type", "layer_norm"),
            "gigaam: missing tensor \"enc.blocks.0.conv.ln.weight\"", {}, true},
           {"2-D stem key", false, str("stt.gigaam.encoder.subsampling", "conv2d"),
            "gigaam: tensor \"enc.pre_encode.conv.0.weight\" shape mismatch"},
           {"1-D stem key", false, str("stt.gigaam.encoder.subsampling", "conv1d"),
            "gigaam: tensor \"enc.pre_encode.conv.0.weight\" shape mismatch", {}, true},
           {"stem", true, str("stt.gigaam.encoder.subsampling", "conv3d"),
            "gigaam: unsupported stt.gigaam.encoder.subsampling=conv3d (expected conv1d or conv2d)"},
           {"factor", false, u32("stt.gigaam.encoder.subsampling_factor", 8),
            "gigaam: subsampling_factor (8) must be 4"},
           {"2-D kernel", false, u32("stt.gigaam.encoder.subs_kernel_size", 5),
            "gigaam: the conv2d stem has 3x3 kernels (subs_kernel_size=5)", {}, true},
           {"centred window", false, [](gguf_context* g) { gguf_set_val_bool(g, "stt.frontend.center", true); },
            "gigaam: stt.frontend.center = true needs stt.frontend.pad_mode reflect and win_length = n_fft "
            "(pad_mode=reflect win_length=400 n_fft=512)"},
           {"centred padding", true, str("stt.frontend.pad_mode", "constant"), "(pad_mode=constant", {}, true},
           {"symbols", false, u32("stt.gigaam.decoding.max_symbols", 0),
            "gigaam: decoding.max_symbols (0) must be at least 1"},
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
    Spec s = c.v2 ? v2() : Spec{};
    s.ctc = c.ctc;
    // Must exist before the engine, whose constructor does the load and so writes the lines
    // checked below.
    LogCapture log;
    // The weights are made from the unedited spec, so an edited key contradicts the tensors and
    // nothing else in the file is wrong.
    Engine e(std::string("gg_bad_") + c.name, keys(s, c.edit), make_weights(s), 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
}

// Loads one model per head and checks that the host gets the arrays of its own head and leaves the
// other head's empty.
TEST(GigaamModel, LoadsEitherHeadWithItsOwnKeysOnly) {
  Spec ctc;
  ctc.ctc = true;
  Engine a("gg_ctc", keys(ctc), make_weights(ctc));
  ASSERT_EQ(a.load_status, TRANSCRIBE_STATUS_OK);
  // The variant is the text stored in the file and is not derived from the head: this CTC model
  // still reports the default name, and the second model reports the "v2" written into its key.
  EXPECT_STREQ(transcribe_model_variant_string(a.model), "gigaam-v3-e2e-rnnt");
  EXPECT_EQ(model_of(a).capabilities.max_audio_ms, 25000);
  EXPECT_EQ(model_of(a).capabilities.timestamps, 4u);
  // One weight per encoder channel and class: d_model 16 by 9 classes, blank included.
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
  // The tolerance follows the storage type: 8-bit blocks round far more coarsely than the half
  // floats of the LSTM table below, which get 1e-3.
  for (size_t i = 0; i < h.joint_out_w.size(); ++i) EXPECT_NEAR(h.joint_out_w[i], w.at("joint.out.weight").data[i], 0.02);
  // One table per predictor layer; asserted because the next line indexes the first.
  ASSERT_EQ(h.wx.size(), 1u);
  for (size_t i = 0; i < h.wx[0].size(); ++i) EXPECT_NEAR(h.wx[0][i], w.at("pred.lstm.0.Wx").data[i], 1e-3);
  EXPECT_TRUE(h.ctc_w.empty());
}

// Compares the transform with the defining sum at an odd size (5), the trivial size 1, a power of
// two (512) and 400 = 16 x 25, which halves four times and then leaves an odd factor.
TEST(GigaamFrontEnd, FftEqualsDirectTransform) {
  for (int n : {1, 5, 400, 512}) {
    SCOPED_TRACE(n);
    Lcg rng{static_cast<uint32_t>(n)};
    // Both buffers are larger than the data: n real inputs sit in 2n floats, and the n complex
    // results fill just the first 2n of the 8n output floats, as real and imaginary pairs.
    std::vector<float> x(2 * static_cast<size_t>(n)), X(8 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = static_cast<float>(rng.next());
    // The reference sum reads this copy, so the comparison holds whether or not the transform
    // writes to its input buffer.
    const std::vector<float> in(x.begin(), x.begin() + n);
    fft_radix2(x.data(), n, X.data());
    for (int k = 0; k < n; ++k) {
      std::complex<double> want = 0;
      for (int j = 0; j < n; ++j) want += static_cast<double>(in[static_cast<size_t>(j)]) * std::polar(1.0, -2 * M_PI * j * k / n);
      // A sum of n random terms grows like the square root of n, and the allowed error grows with
      // it: 2e-4 at n = 1, 4e-3 at n = 400.
      EXPECT_NEAR(X[2 * static_cast<size_t>(k)], want.real(), 2e-4 * std::sqrt(n)) << k;
      EXPECT_NEAR(X[2 * static_cast<size_t>(k) + 1], want.imag(), 2e-4 * std::sqrt(n)) << k;
    }
  }
  // A unit impulse at sample 0 has a flat spectrum, so every bin's real part is 1.
  std::vector<float> impulse(10, 0.0f), X(20);
  impulse[0] = 1.0f;
  fft_radix2(impulse.data(), 5, X.data());
  for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(X[2 * static_cast<size_t>(k)], 1.0f);
}

// Uncentred frames: the count, the refusal of too short input, the floor for silence, and the
// values of a tone against a direct transform.
TEST(GigaamFrontEnd, LogMelFramesAndValues) {
  const Spec s;
  Engine e("gg_mel", keys(s), make_weights(s));
  ASSERT_NE(e.model, nullptr);
  HostMelFrontend fe = model_of(e).mel;
  // A frame needs a whole window of 400 samples, not a whole FFT of 512, and the next starts 160
  // later: (16000 - 400) / 160 rounds down to 97, plus the first makes 98.
  EXPECT_EQ(count_mel_frames(fe, 16000), 98);
  EXPECT_EQ(count_mel_frames(fe, 400), 1);
  EXPECT_EQ(count_mel_frames(fe, 399), 0);
  std::vector<float> out;
  // A value no successful call gives, so the check after the refused call shows that T was left
  // untouched.
  int32_t T = -1;
  EXPECT_EQ(compute_log_mel(fe, tone(399).data(), 399, out, T, 2), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(T, -1);
  const std::vector<float> zeros(1000, 0.0f);
  ASSERT_EQ(compute_log_mel(fe, zeros.data(), 1000, out, T, 0), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(T, 4);
  // Silence has zero power, which is raised to the floor of 1e-9 before the logarithm: ln(1e-9) =
  // -20.7233.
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
        // The sum stops at the window's 400 samples while the angle divides by the FFT size, which
        // equals padding each frame with zeros at its end up to 512.
        for (int j = 0; j < fe.win_length; ++j)
          X += static_cast<double>(x[static_cast<size_t>(t * fe.hop_length + j)]) * fe.window[static_cast<size_t>(j)] *
               std::polar(1.0, -2 * M_PI * j * k / fe.n_fft);
        mel += fe.filterbank[static_cast<size_t>(m * fe.n_bins + k)] * std::norm(X);
      }
      // The power is clamped to 1e-9..1e9 before the natural logarithm. The clamp's order matters:
      // after the logarithm, a silent band would already be minus infinity.
      const double want = std::log(std::min(std::max(mel, 1e-9), 1e9));
      // The output holds all frames of one mel band before the next band, hence m * T + t. The
      // tolerance is relative for values beyond 1 and absolute below.
      EXPECT_NEAR(out[static_cast<size_t>(m * T + t)], want, 1e-4 * std::max(1.0, std::fabs(want)));
    }
}

// Centred frames: one per hop from the first sample, the signal reflected by
// half an FFT at each end (the edge sample not repeated).
TEST(GigaamFrontEnd, CentredFramesReflectTheSignal) {
  const Spec s = v2();
  Engine e("gg_mel_centred", keys(s), make_weights(s));
  ASSERT_NE(e.model, nullptr);
  const HostMelFrontend fe = model_of(e).mel;
  ASSERT_TRUE(fe.center);
  // Half of the 400-point FFT is 200 samples. Reflecting that many without repeating the edge
  // sample reads up to x[200], so 201 samples are the least that will do.
  EXPECT_EQ(min_mel_samples(fe), 201);
  // Centred frames number n / 160 + 1, so 16000 samples give 101 and 201 give 2. Below the
  // 201-sample minimum the count is 0, even though 200 / 160 + 1 would be 2.
  for (auto [n, frames] : std::vector<std::pair<int, int>>{{16000, 101}, {201, 2}, {200, 0}, {159, 0}})
    EXPECT_EQ(count_mel_frames(fe, n), frames) << n;
  std::vector<float> out;
  int32_t T = -1;
  EXPECT_EQ(compute_log_mel(fe, tone(200).data(), 200, out, T, 2), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(T, -1);
  const int n = 1300;
  const std::vector<float> x = tone(n, 700.0);
  ASSERT_EQ(compute_log_mel(fe, x.data(), n, out, T, 3), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(T, 9);
  // Maps a position outside the signal back into it: -1 reads x[1], and 1300 reads x[2 * 1299 -
  // 1300] = x[1298]. One reflection is enough, as no frame reaches further than 200 samples past
  // an end.
  auto sample = [&](int r) { return x[static_cast<size_t>(r < 0 ? -r : r >= n ? 2 * (n - 1) - r : r)]; };
  for (int t = 0; t < T; ++t)
    for (int m = 0; m < fe.n_mels; ++m) {
      double mel = 0;
      for (int k = 0; k < fe.n_bins; ++k) {
        std::complex<double> X = 0;
        // The window is as long as the FFT here, so the sum covers every FFT sample. Frame t is
        // centred on sample t * hop_length, which puts its start half an FFT earlier.
        for (int j = 0; j < fe.n_fft; ++j)
          X += static_cast<double>(sample(t * fe.hop_length + j - fe.n_fft / 2)) * fe.window[static_cast<size_t>(j)] *
               std::polar(1.0, -2 * M_PI * j * k / fe.n_fft);
        mel += fe.filterbank[static_cast<size_t>(m * fe.n_bins + k)] * std::norm(X);
      }
      const double want = std::log(std::min(std::max(mel, 1e-9), 1e9));
      EXPECT_NEAR(out[static_cast<size_t>(m * T + t)], want, 1e-4 * std::max(1.0, std::fabs(want))) << t << " " << m;
    }
}

// The encoder graph against the plain pass, on the soft-max path (CPU name)
// and the fused one (another backend's name).
TEST(GigaamGraph, EncoderMatchesReference) {
  // Each of these two specs changes one feature of the default, so a mismatch points to the stem
  // or to the norm; v2 then checks them combined.
  Spec stem_2d, batch_norm;
  stem_2d.conv2d = batch_norm.batch_norm = true;
  for (const auto& [label, s] : std::vector<std::pair<const char*, Spec>>{
           {"1-D stem, layer norm", Spec{}}, {"2-D stem", stem_2d}, {"batch norm", batch_norm}, {"v2", v2()}}) {
    const WeightMap w = make_weights(s, 43);
    Engine e(std::string("gg_graph_") + std::to_string(s.conv2d) + std::to_string(s.batch_norm), keys(s), w);
    ASSERT_NE(e.model, nullptr);
    const auto& m = model_of(e);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);  // once loaded
    ASSERT_NE(cpu, nullptr);
    // One and two mel frames both shrink to a single encoder frame, the smallest graph; 23 become
    // 12 after the first stride and 6 after the second.
    for (int T : {1, 2, 23}) {
      // The name steers just how the graph is built. Both versions are computed on the CPU
      // backend, so the fused path needs no other device.
      for (const char* name : {"CPU", "Metal"}) {
        SCOPED_TRACE(std::string(label) + " " + std::to_string(T) + " " + name);
        Lcg rng{static_cast<uint32_t>(T)};
        std::vector<float> mel(static_cast<size_t>(s.M * T));
        for (float& v : mel) v = static_cast<float>(rng.next());
        encdec::GraphCtx ctx;
        ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 4u << 20));
        const EncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, T, name, 1, true);
        ASSERT_NE(g.graph, nullptr);
        // A batch of one has no padding, so no attention mask is built.
        EXPECT_EQ(g.attn_pad_mask, nullptr);
        EXPECT_EQ(g.mid_index, 0);
        EXPECT_EQ(g.last_index, 1);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        // The graph's tensors have no memory until this allocation, so the inputs can be set only
        // after it.
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        // Positions are counted in encoder frames, after both strides, not in mel frames.
        const int Tp = encoder_frames(T);
        std::vector<int32_t> pos(static_cast<size_t>(Tp));
        for (int i = 0; i < Tp; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> got(static_cast<size_t>(ggml_nelements(g.encoded)));
        ggml_backend_tensor_get(g.encoded, got.data(), 0, got.size() * sizeof(float));
        const Vec want = ref_encoder(w, s, mel, T);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
          EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
        // Released after the output was copied out, because the allocator owns the memory the
        // result lives in.
        ggml_gallocr_free(alloc);
        ctx.reset();
      }
    }
    ggml_backend_free(cpu);
  }
  // Each stride gives (n - 1) / 2 + 1 frames: 1000 become 500, then 250.
  EXPECT_EQ(encoder_frames(1000), 250);
}

// A padded batch against each utterance alone: 10 frames leave an odd count
// after the first stride, so the second stride's last frame reads one padded
// frame, which the stem's mask must zero.
TEST(GigaamGraph, MaskedBatchEqualsEachUtteranceAlone) {
  for (const Spec& s : {Spec{}, v2()}) {
    SCOPED_TRACE(s.conv2d ? "v2" : "1-D stem");
    const WeightMap w = make_weights(s, 45);
    Engine e(std::string("gg_masked_") + std::to_string(s.conv2d), keys(s), w);
    ASSERT_NE(e.model, nullptr);
    const auto& m = model_of(e);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);  // once loaded
    ASSERT_NE(cpu, nullptr);
    const int T = 23;
    const std::vector<int32_t> frames = {T, 10};
    Lcg rng{7};
    std::vector<float> mel(static_cast<size_t>(2 * s.M * T), 0.0f);  // [2][M][T], zero past each length
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < s.M; ++k)
        for (int t = 0; t < frames[static_cast<size_t>(b)]; ++t)
          mel[static_cast<size_t>((b * s.M + k) * T + t)] = static_cast<float>(rng.next());
    encdec::GraphCtx ctx;
    ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 4u << 20));
    const EncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, T, "CPU", 2, true);
    ASSERT_NE(g.mask_s1, nullptr);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const int Tp = encoder_frames(T);
    std::vector<int32_t> pos(static_cast<size_t>(Tp)), valid;
    for (int i = 0; i < Tp; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The lengths 23 and 10 become 6 and 3 encoder frames, while both rows of the batch are 6
    // wide.
    for (int32_t f : frames) valid.push_back(encoder_frames(f));
    graph::upload_padding_mask(g.attn_pad_mask, valid, Tp, 2);
    graph::upload_valid_mask(g.conv_pad_mask, valid, Tp, 2);
    // Fills one stem mask, a row per utterance: 1 for the frames that are left of its own length
    // after that stride, 0 for padding. The row length is read from the tensor.
    auto stage = [&](ggml_tensor* mask, int32_t (*after)(int32_t)) {
      const int64_t L = mask->ne[0];
      std::vector<float> v(static_cast<size_t>(2 * L), 0.0f);
      for (int b = 0; b < 2; ++b) std::fill_n(v.begin() + b * L, after(frames[static_cast<size_t>(b)]), 1.0f);
      ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    };
    // After the first stride 23 frames leave 12 and 10 leave 5; after the second, 6 and 3. Giving
    // a mask the other stage's lengths would let padding through or cut real frames.
    stage(g.mask_s1, [](int32_t f) { return (f - 1) / 2 + 1; });
    stage(g.mask_s2, &encoder_frames);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(g.encoded)));  // [2][Tp][d]
    ggml_backend_tensor_get(g.encoded, got.data(), 0, got.size() * sizeof(float));
    for (int b = 0; b < 2; ++b) {
      const int Tb = frames[static_cast<size_t>(b)];
      // The utterance is repacked with rows of its own length, since the batch spaces its mel
      // bands T frames apart and the reference expects no gaps.
      std::vector<float> own(static_cast<size_t>(s.M * Tb));
      for (int k = 0; k < s.M; ++k)
        for (int t = 0; t < Tb; ++t)
          own[static_cast<size_t>(k * Tb + t)] = mel[static_cast<size_t>((b * s.M + k) * T + t)];
      const Vec want = ref_encoder(w, s, own, Tb);
      ASSERT_EQ(want.size(), static_cast<size_t>(valid[static_cast<size_t>(b)] * s.d));
      // Utterance b starts Tp * d values into the output, so the second starts at 6 * 16 = 96.
      // Just its valid frames are compared; the padded ones after them have no counterpart in the
      // reference.
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[static_cast<size_t>(b * Tp * s.d) + i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i])))
            << b << " " << i;
    }
    ggml_gallocr_free(alloc);
    ggml_backend_free(cpu);
  }
}

// Builds a head by hand whose best class per frame is chosen by the input, then checks how runs
// and blanks collapse, apart from any encoder.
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
  // The weights are rows of two per class, so index 16 is class 8 with the is_blank input. A blank
  // frame scores it 10 - 5 = 5, against at most 0 for the others.
  w.ctc_w[16] = 10.0f;
  w.ctc_b[8] = -5.0f;
  for (int v = 0; v < 8; ++v) {
    // The score 2vc - v^2 equals c^2 - (v - c)^2. For c = 3, class 3 gets 9, classes 2 and 4 get
    // 8, and the blank stays at -5.
    w.ctc_w[static_cast<size_t>(v * 2 + 1)] = static_cast<float>(2 * v);
    w.ctc_b[static_cast<size_t>(v)] = -static_cast<float>(v * v);
  }
  struct Case {
    std::vector<int32_t> best, ids, frames;
  };
  // Equal neighbours merge into one token stamped with the run's first frame, and a blank between
  // them keeps them apart: the 7s at frames 1-2 and 4 give two tokens. In the last case 0 is an
  // ordinary token, and it returns after the 1 without a blank.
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

// The host decoder against a plain greedy reference, for one and two predictor layers and for a
// small bound on symbols per frame. Random encoder output is fed in directly, so an encoder error
// cannot show up here.
TEST(GigaamDecode, TransducerEqualsFrameByFrameGreedy) {
  for (auto [layers, symbols] : std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {1, 2}}) {
    for (uint32_t seed : {3u, 9u, 21u}) {
      SCOPED_TRACE(std::to_string(layers) + "/" + std::to_string(symbols) + "/" + std::to_string(seed));
      Spec s;
      s.pred_layers = layers;
      s.max_symbols = symbols;
      WeightMap w = make_weights(s, seed);
      // A blank bias that lets some frames emit and others not.
      w["joint.out.bias"].data[8] = 0.4f;
      Engine e("gg_rnnt_ref", keys(s), w);
      ASSERT_NE(e.model, nullptr);
      const auto& m = model_of(e);
      const int T = 70;
      // A seed other than the weights' own, so the inputs do not repeat the numbers the weights
      // were drawn from.
      Lcg rng{seed + 1};
      std::vector<float> enc(static_cast<size_t>(T * s.d));
      for (float& v : enc) v = static_cast<float>(2.0 * rng.next());
      std::vector<int32_t> ids, frames, want_ids, want_frames;
      // A spec value of 0 ends up as the default bound of 10 in the loaded model.
      EXPECT_EQ(m.hparams.max_symbols, symbols > 0 ? symbols : 10);
      ASSERT_EQ(decode_rnnt_greedy(m.host, m.hparams, enc.data(), T, m.hparams.max_symbols, ids, frames),
                TRANSCRIBE_STATUS_OK);
      ref_rnnt(w, s, enc, T, want_ids, want_frames);
      EXPECT_EQ(ids, want_ids);
      EXPECT_EQ(frames, want_frames);
      // Without this, a decoder and a reference that both emitted nothing would pass the
      // comparisons above.
      EXPECT_FALSE(ids.empty());
    }
  }
}

// Whole runs on models whose head prefers one class at every frame, so tokens, times and text can
// be worked out by hand. One second gives 98 mel frames, then 49, then 25 encoder frames of 40 ms.
TEST(GigaamRun, KnownOutputOfConstantModels) {
  Spec c;
  c.ctc = true;
  Engine a("gg_const_ctc", keys(c), constant_weights(c, 2));
  ASSERT_NE(a.session, nullptr);
  ASSERT_EQ(a.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  auto toks = tokens_of(a.session);
  // The CTC head picks class 2 in all 25 frames, and the unbroken run collapses to one token at
  // the first frame, 0 to 40 ms.
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].id, 2);
  EXPECT_EQ(toks[0].t0_ms, 0);
  EXPECT_EQ(toks[0].t1_ms, 40);
  // The bytes are U+2581, SentencePiece's word-start mark. The literal is split because a c
  // straight after \x81 would be read as another hex digit.
  EXPECT_STREQ(toks[0].text, "\xE2\x96\x81" "c");
  EXPECT_EQ(transcribe_returned_timestamp_kind(a.session), 4u);
  // The word-start mark becomes a space in the raw text, and the full text drops it at the
  // beginning.
  EXPECT_STREQ(transcribe_raw_text(a.session), " c");
  EXPECT_STREQ(transcribe_full_text(a.session), "c");

  const Spec r;
  Engine b("gg_const_rnnt", keys(r), constant_weights(r, 1));
  ASSERT_NE(b.session, nullptr);
  ASSERT_EQ(b.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  toks = tokens_of(b.session);
  // This head never prefers the blank, so each of the 25 frames stops at the default bound of 10
  // symbols: 250 tokens. The last belong to frame 24, from 24 * 40 = 960 ms.
  ASSERT_EQ(toks.size(), 250u);
  EXPECT_EQ(toks.back().t0_ms, 960);
  EXPECT_EQ(toks.back().t1_ms, 1000);

  // The file's bound on emissions per frame: 3 at each of the 25 frames.
  Spec r3;
  r3.max_symbols = 3;
  Engine three("gg_const_rnnt3", keys(r3), constant_weights(r3, 1));
  ASSERT_EQ(three.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_n_tokens(three.session), 75);

  // Class 8 is the blank: the run succeeds with no tokens and empty text, and still reports its
  // timestamp kind.
  Engine blank("gg_const_blank", keys(r), constant_weights(r, 8));
  ASSERT_EQ(blank.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_n_tokens(blank.session), 0);
  EXPECT_STREQ(transcribe_full_text(blank.session), "");
  EXPECT_EQ(transcribe_returned_timestamp_kind(blank.session), 4u);

  // One sample short of a window. The 250 tokens of the earlier run on this session must be gone
  // after the refusal.
  EXPECT_EQ(b.run(tone(399)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_n_tokens(b.session), 0);

  // An abort callback that answers yes stops the run before any work.
  transcribe_set_abort_callback(b.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(b.run(tone(16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(transcribe_was_aborted(b.session));
  // The callback stays with the session, so it is taken off again once checked.
  transcribe_set_abort_callback(b.session, nullptr, nullptr);
}

TEST(GigaamRun, LongAudioAndMissingBlocks) {
  Spec s;
  s.ctc = true;
  Engine e("gg_long", keys(s), constant_weights(s, 2));
  ASSERT_NE(e.session, nullptr);
  // At 16 kHz, 400000 samples are exactly 25 s and must not warn; 400016 are 25.001 s, which warns
  // although it still prints as 25.0. Either way the run succeeds.
  for (int n : {400000, 400016}) {
    LogCapture log;
    ASSERT_EQ(e.run(std::vector<float>(static_cast<size_t>(n), 0.01f)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(logged(log, "gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; "
                          "transcription may be degraded. Split long audio into <=25 s segments."),
              n > 400000);
  }
  // A model without encoder blocks loads, but its graph has no encoded output, so the error comes
  // from the run. The log line says rnnt even though this spec has the CTC head.
  s.layers = 0;
  Engine none("gg_none", keys(s), make_weights(s));
  ASSERT_NE(none.session, nullptr);
  LogCapture log;
  EXPECT_EQ(none.run(tone(16000)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing"));
}

// Three utterances of two lengths give the same tokens and times in one batch as in runs of their
// own, for both heads and both encoder kinds.
TEST(GigaamBatch, RaggedBatchEqualsSingleRuns) {
  for (auto [ctc, package] : std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true},
                                                                 {true, true}}) {
    SCOPED_TRACE(std::string(ctc ? "ctc" : "rnnt") + (package ? " v2" : ""));
    Spec s = package ? v2(ctc) : Spec{};
    s.ctc = ctc;
    WeightMap w = make_weights(s, 47);
    // The joint bias belongs to the transducer head, so it is set for that head alone; it lets
    // some frames emit and others not.
    if (!ctc) w["joint.out.bias"].data[8] = 0.4f;
    Engine e(std::string(ctc ? "gg_batch_ctc" : "gg_batch_rnnt") + (package ? "_v2" : ""), keys(s), w);
    ASSERT_NE(e.session, nullptr);
    // The middle one is half as long, so the batch must pad it: 12 encoder frames against 25 with
    // the default front end. The tones differ so that swapped results would show.
    const std::vector<float> a = tone(16000), b = tone(8000, 900.0), c = tone(16000, 300.0);
    std::vector<std::vector<int32_t>> single;
    std::vector<std::vector<int64_t>> single_t;
    for (const auto* x : {&a, &b, &c}) {
      ASSERT_EQ(e.run(*x), TRANSCRIBE_STATUS_OK);
      std::vector<int32_t> ids;
      std::vector<int64_t> times;
      // Copied before the next run, which replaces the session's results.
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
    // A null signal between two good ones fails alone: the batch call returns OK, that entry
    // carries the error, and its neighbours keep their places.
    const float* holes[] = {a.data(), nullptr, b.data()};
    const int32_t hn[] = {16000, 100, 8000};
    ASSERT_EQ(transcribe_run_batch(e.session, holes, hn, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
    EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
    // Entry 2 of this batch is b, whose own run is stored at index 1.
    EXPECT_EQ(transcribe_batch_n_tokens(e.session, 2), static_cast<int32_t>(single[1].size()));
  }
}

}  // namespace
}  // namespace transcribe::gigaam::test
