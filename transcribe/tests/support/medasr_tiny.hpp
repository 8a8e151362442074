// Tiny MedASR models written with ggml's GGUF writer, and a plain
// double-precision pass through their encoder.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/gigaam_tiny.hpp"

namespace transcribe::medasr::test {

using cohere::test::put;
using gigaam::test::at;
using gigaam::test::linear;
using gigaam::test::silu;
using gigaam::test::Vec;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Builds a very small CTC speech model and computes, in plain loops, the logits its encoder should
// give. A Spec sets the tensor shapes in make_weights, the metadata in set_keys and the arithmetic
// in ref_encoder, so the three must see the same one. ref_encoder reads tensors by the names
// make_weights gives them and takes finished mel frames, which leaves the front end out of the
// comparison. constant_weights serves tests that need a known class in each frame instead of
// numbers to compare.
struct Spec {
  int M = 8, n_fft = 512, win = 400, hop = 160;
  int h = 16, heads = 2, I = 32, K = 3, k_sub = 3, C = 12, layers = 2, V = 10, max_pos = 5000;
  float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 1.0f, conv_w1 = 1.0f, theta = 10000.0f, eps = 1e-5f;
};

inline std::vector<std::string> vocab() {
  // Ten entries, which Spec::V must match, with the blank at id 0 as set_keys declares. The
  // literals are split before "a" and "c" because both are hex digits and would otherwise be read
  // as part of the \x81 escape.
  return {"<blank>", "<s>", "</s>", "<unk>", "\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c", "d", "e", "f"};
}

inline WeightMap make_weights(const Spec& s, uint32_t seed = 53) {
  WeightMap m;
  Lcg rng{seed};
  // A real FFT of n_fft points has n_fft / 2 + 1 bins, 257 for 512.
  const int64_t h = s.h, nb = s.n_fft / 2 + 1;
  put(m, rng, "frontend.mel_filterbank", {s.M, nb}, 0.01, 0.01);
  Weight& win = m["frontend.window"];
  win.ne = {s.win};
  // A symmetric Hann window: dividing by win - 1 makes the first and the last sample both 0. It is
  // computed, not drawn, and its length has to agree with the win_length key.
  for (int i = 0; i < s.win; ++i) win.data.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (s.win - 1))));
  put(m, rng, "enc.subsampling.dense_0.weight", {s.M, h}, 0.3);
  put(m, rng, "enc.subsampling.dense_0.bias", {h}, 0.1);
  // Convolution shapes are {kernel, inputs, outputs}, the layout that ref_encoder's index
  // arithmetic relies on.
  put(m, rng, "enc.subsampling.conv_0.weight", {s.k_sub, h, h}, 0.2);
  put(m, rng, "enc.subsampling.conv_0.bias", {h}, 0.1);
  put(m, rng, "enc.subsampling.conv_1.weight", {s.k_sub, h, s.C}, 0.2);
  put(m, rng, "enc.subsampling.conv_1.bias", {s.C}, 0.1);
  put(m, rng, "enc.subsampling.dense_1.weight", {s.C, h}, 0.3);
  put(m, rng, "enc.subsampling.dense_1.bias", {h}, 0.1);
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"})
      put(m, rng, p + n + ".weight", {h}, 0.1, 1.0);
    // The layers inside a block carry no bias, and its norms only a scale; batch norm is the
    // exception. ref_encoder passes zeros or null pointers in those places.
    for (const char* n : {"ff1", "ff2"}) {
      put(m, rng, p + n + "_up.weight", {h, s.I}, 0.3);
      put(m, rng, p + n + "_down.weight", {s.I, h}, 0.2);
    }
    for (const char* a : {"q", "k", "v", "o"}) put(m, rng, p + "attn_" + a + ".weight", {h, h}, 0.3);
    // Twice h goes out because the gated unit that follows halves it again before the depthwise
    // step.
    put(m, rng, p + "conv_pointwise1.weight", {1, h, 2 * h}, 0.3);
    put(m, rng, p + "conv_depthwise.weight", {s.K, 1, h}, 0.4);
    put(m, rng, p + "conv_pointwise2.weight", {1, h, h}, 0.3);
    put(m, rng, p + "conv_bn.weight", {h}, 0.2, 1.0);
    put(m, rng, p + "conv_bn.bias", {h}, 0.1);
    put(m, rng, p + "conv_bn.running_mean", {h}, 0.1);
    put(m, rng, p + "conv_bn.running_var", {h}, 0.2, 1.0);
  }
  put(m, rng, "enc.out_norm.weight", {h}, 0.1, 1.0);
  put(m, rng, "ctc.proj.weight", {1, h, s.V}, 0.4);
  put(m, rng, "ctc.proj.bias", {s.V}, 0.2);
  return m;
}

// Every weight zero but one entry of the CTC bias: every frame reads `cls`.
inline WeightMap constant_weights(const Spec& s, int32_t cls) {
  WeightMap m = make_weights(s);
  // With weights and biases at zero nothing of the audio reaches the head, so each row of logits
  // is the CTC bias itself: 5 at cls and 0 elsewhere. The window and the batch norm variances keep
  // their values.
  for (auto& [name, w] : m)
    if (name != "frontend.window" && name.find("running_var") == std::string::npos)
      std::fill(w.data.begin(), w.data.end(), 0.0f);
  // cls indexes the bias directly and has to lie in 0 to V - 1.
  m["ctc.proj.bias"].data[static_cast<size_t>(cls)] = 5.0f;
  return m;
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto str = [&](const char* k, const char* v) { gguf_set_val_str(g, k, v); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  str("general.architecture", "medasr");
  u32("stt.medasr.encoder.n_layers", s.layers);
  u32("stt.medasr.encoder.hidden", s.h);
  u32("stt.medasr.encoder.n_heads", s.heads);
  u32("stt.medasr.encoder.n_kv_heads", s.heads);
  // h must divide evenly by heads, as 16 / 2 = 8 does, and the quotient must be even for the
  // rotary embedding, which works on pairs.
  u32("stt.medasr.encoder.head_dim", s.h / s.heads);
  u32("stt.medasr.encoder.intermediate", s.I);
  str("stt.medasr.encoder.hidden_act", "silu");
  u32("stt.medasr.encoder.conv_kernel", s.K);
  f32("stt.medasr.encoder.conv_residual_w0", s.conv_w0);
  f32("stt.medasr.encoder.conv_residual_w1", s.conv_w1);
  f32("stt.medasr.encoder.ff_residual_w0", s.ff_w0);
  f32("stt.medasr.encoder.ff_residual_w1", s.ff_w1);
  f32("stt.medasr.encoder.layer_norm_eps", s.eps);
  u32("stt.medasr.encoder.max_pos_emb", s.max_pos);
  f32("stt.medasr.encoder.batch_norm_momentum", 0.1f);
  f32("stt.medasr.encoder.rope_theta", s.theta);
  str("stt.medasr.encoder.rope_type", "default");
  u32("stt.medasr.encoder.num_mel_bins", s.M);
  u32("stt.medasr.encoder.sub_kernel", s.k_sub);
  // Stride 2 and two layers are literals here and in ref_encoder, so they change together or not
  // at all.
  u32("stt.medasr.encoder.sub_stride", 2);
  u32("stt.medasr.encoder.sub_channels", s.C);
  u32("stt.medasr.encoder.sub_n_layers", 2);
  u32("stt.medasr.ctc.vocab_size", s.V);
  u32("stt.medasr.ctc.blank_id", 0);
  str("stt.frontend.type", "mel");
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", s.M);
  u32("stt.frontend.n_fft", s.n_fft);
  u32("stt.frontend.win_length", s.win);
  u32("stt.frontend.hop_length", s.hop);
  str("stt.frontend.window", "hann");
  str("stt.frontend.normalize", "none");
  str("stt.frontend.pad_mode", "none");
  str("stt.frontend.mel_norm", "slaney");
  f32("stt.frontend.log_clamp_min", 1e-5f);
  f32("stt.frontend.mel_lower_hz", 125.0f);
  f32("stt.frontend.mel_upper_hz", 7500.0f);
  str("tokenizer.ggml.model", "unigram");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
}

// s is copied into the lambda, so the result may outlive the caller's Spec.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

// ---- the plain pass, frame-major ----

inline Vec rms_free_norm(const Vec& x, int d, const std::vector<float>& g, double eps) {
  // The model has no norm bias, so the shared layer norm gets a zero shift of width d.
  return gigaam::test::layer_norm(x, d, g, std::vector<float>(static_cast<size_t>(d), 0.0f), eps);
}

inline Vec no_bias(const Vec& x, int in, const std::vector<float>& W) {
  // The output width comes from the matrix: 512 weights over 16 inputs give 32 outputs, and as
  // many zero biases.
  return linear(x, in, W, std::vector<float>(W.size() / static_cast<size_t>(in), 0.0f));
}

// Frames [T][M] to raw logits [T'][V].
inline Vec ref_encoder(const WeightMap& w, const Spec& s, const std::vector<float>& frames, int T) {
  const int h = s.h, k = s.k_sub;
  Vec x = linear(Vec(frames.begin(), frames.end()), s.M, at(w, "enc.subsampling.dense_0.weight"),
                 at(w, "enc.subsampling.dense_0.bias"));
  for (double& v : x) v = std::max(v, 0.0);
  auto conv = [&](const Vec& in, int cin, int cout, int Tin, const std::string& n, int& Tout) {
    // No padding, so frames shrink by more than half: 11 become (11 - 3) / 2 + 1 = 5, then 2. With
    // a kernel of 3, T must be at least 7, which goes to 3 and then 1.
    Tout = (Tin - k) / 2 + 1;
    const auto& W = at(w, n + ".weight");
    const auto& b = at(w, n + ".bias");
    Vec y(static_cast<size_t>(Tout * cout));
    for (int t = 0; t < Tout; ++t)
      for (int c = 0; c < cout; ++c) {
        double v = b[static_cast<size_t>(c)];
        // Weights run over the kernel first, then inputs, then outputs, while the input is
        // frame-major. Output frame t starts at input frame 2 * t, so t = 1 reads frames 2, 3 and
        // 4.
        for (int ci = 0; ci < cin; ++ci)
          for (int j = 0; j < k; ++j) v += W[static_cast<size_t>((c * cin + ci) * k + j)] * in[static_cast<size_t>((2 * t + j) * cin + ci)];
        // The ReLU is part of the helper and so follows both convolutions; dense_1 after them has
        // none.
        y[static_cast<size_t>(t * cout + c)] = std::max(v, 0.0);
      }
    return y;
  };
  int T1 = 0, Tp = 0;
  x = conv(x, h, h, T, "enc.subsampling.conv_0", T1);
  x = conv(x, h, s.C, T1, "enc.subsampling.conv_1", Tp);
  x = linear(x, s.C, at(w, "enc.subsampling.dense_1.weight"), at(w, "enc.subsampling.dense_1.bias"));
  const int d = h / s.heads;
  // Takes a by value, so the residual input stays intact for the caller.
  auto mix = [](Vec a, double wa, const Vec& b, double wb) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] * wa + b[i] * wb;
    return a;
  };
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    // n names both the norm and the two matrices, so it has to be "ff1" or "ff2". The residual is
    // the input before the norm, and the default weights 1 and 0.5 make this a half step.
    auto ff = [&](const Vec& in, const char* n) {
      Vec u = no_bias(rms_free_norm(in, h, at(w, p + "norm_" + n + ".weight"), s.eps), h, at(w, p + n + "_up.weight"));
      for (double& v : u) v = silu(v);
      return mix(in, s.ff_w0, no_bias(u, s.I, at(w, p + n + "_down.weight")), s.ff_w1);
    };
    const Vec x1 = ff(x, "ff1");
    const Vec a = rms_free_norm(x1, h, at(w, p + "norm_attn.weight"), s.eps);
    Vec q = no_bias(a, h, at(w, p + "attn_q.weight")), kk = no_bias(a, h, at(w, p + "attn_k.weight"));
    const Vec v = no_bias(a, h, at(w, p + "attn_v.weight"));
    // Position enters only through queries and keys, and has to be applied before attend; the
    // values stay unrotated.
    for (Vec* r : {&q, &kk}) conformer::ref::rotate_halves(*r, Tp, s.heads, d, h, static_cast<double>(s.theta));
    const Vec att = conformer::ref::attend(q, kk, v, Tp, s.heads, d, h);
    const Vec x2 = mix(x1, 1.0, no_bias(att, h, at(w, p + "attn_o.weight")), 1.0);
    // Batch norm from its statistics, as a scale and a shift.
    const auto &gam = at(w, p + "conv_bn.weight"), &bet = at(w, p + "conv_bn.bias"), &mu = at(w, p + "conv_bn.running_mean"),
               &var = at(w, p + "conv_bn.running_var");
    // Expanding bet + gam * (x - mu) / sqrt(var + 1e-5) gives x * sc + sh. With gam = 1, var = 4,
    // mu = 0.5 and bet = 0.1, sc is about 0.5 and sh about -0.15. The 1e-5 is batch norm's own
    // constant, separate from s.eps.
    std::vector<float> sc(static_cast<size_t>(h)), sh(static_cast<size_t>(h));
    for (size_t ch = 0; ch < sc.size(); ++ch) {
      sc[ch] = static_cast<float>(gam[ch] / std::sqrt(var[ch] + 1e-5));
      sh[ch] = static_cast<float>(bet[ch] - mu[ch] * sc[ch]);
    }
    // Equal padding on both sides keeps the frame count for an odd K: K = 3 pads 1 and 1. The
    // residual sum below needs that equal length.
    const int pl = (s.K - 1) / 2;
    // The list holds addresses of tensors in w and of the local sc and sh, so these have to live
    // until the call returns.
    const Vec c = conformer::ref::conv_module(rms_free_norm(x2, h, at(w, p + "norm_conv.weight"), s.eps), h, s.K, pl, pl,
                                              {&at(w, p + "conv_pointwise1.weight"), nullptr,
                                               &at(w, p + "conv_depthwise.weight"), nullptr,
                                               &at(w, p + "conv_pointwise2.weight"), nullptr, &sc, &sh, nullptr, nullptr});
    const Vec x3 = mix(x2, s.conv_w0, c, s.conv_w1);
    const Vec x4 = ff(x3, "ff2");
    // The closing norm replaces x without a residual, so the next block starts from normalized
    // values.
    x = rms_free_norm(x4, h, at(w, p + "norm_post.weight"), s.eps);
  }
  x = rms_free_norm(x, h, at(w, "enc.out_norm.weight"), s.eps);
  // ctc.proj is stored as a convolution of width 1, whose data lies just like a linear layer's
  // matrix. No softmax follows.
  return linear(x, h, at(w, "ctc.proj.weight"), at(w, "ctc.proj.bias"));
}

}  // namespace transcribe::medasr::test
