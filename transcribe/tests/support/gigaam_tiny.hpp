// Tiny GigaAM models written with ggml's GGUF writer, and a plain
// double-precision pass through their encoder and transducer.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/conformer_ref.hpp"
#include "support/mel_keys.hpp"

namespace transcribe::gigaam::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;
using Vec = std::vector<double>;

// One Spec feeds make_weights, set_keys and the plain pass, so changing a field moves the tensors,
// the keys and the expected values together. d must divide by heads, because ref_encoder takes the
// head width as d / heads (16 / 2 = 8 by default).
struct Spec {
  bool ctc = false;
  int M = 8, n_fft = 512, win = 400, hop = 160;
  int d = 16, heads = 2, ff = 32, K = 3, k_sub = 3, layers = 2;
  int H = 8, J = 32, pred_layers = 1;
  // The package's v2 encoder: the 2-D stem, folded batch norm, centred frames; 0 max_symbols: no key.
  bool conv2d = false, batch_norm = false, center = false;
  int max_symbols = 0;
  // Must equal vocab().size(): eight pieces plus the blank. ref_rnnt takes V() - 1, here 8, as the
  // blank, so the blank has to stay last in the list.
  int V() const { return 9; }
  // Each stride-2 stage turns n bands into (n - 1) / 2 + 1. For M = 8 that is 8 to 4 to 2, and the
  // formula gives 3 / 2 + 1 = 2. It sizes the stem's projection, so it has to agree with the F2
  // that stem_2d computes.
  int bands() const { return ((M - 1) / 2) / 2 + 1; }  // after the 2-D stem
};

// The literals are split after the last hex escape because an escape takes every hex digit that
// follows: written as one literal, the "a" would become part of \x81.
inline std::vector<std::string> vocab() {
  return {"\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c", "d", "e", "\xE2\x96\x81" "f", "g", "h", "<blank>"};
}

// Dimensions are in ggml order, fastest first, so {in, out} is `out` rows of `in` values, the
// layout linear() reads. One generator runs through the calls in order, so inserting or moving a
// put can change the values of the tensors after it.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 41) {
  WeightMap m;
  Lcg rng{seed};
  const int64_t d = s.d, f = s.ff, nb = s.n_fft / 2 + 1;
  put(m, rng, "frontend.mel_filterbank", {nb, s.M}, 0.01, 0.01);
  Weight& win = m["frontend.window"];
  win.ne = {s.win};
  // The divisor is win, not win - 1, which makes this the periodic Hann window: with 400 samples,
  // sample 0 is 0 and the peak of 1 falls exactly on sample 200.
  for (int i = 0; i < s.win; ++i) win.data.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / s.win)));
  if (s.conv2d) {
    put(m, rng, "enc.pre_encode.conv.0.weight", {3, 3, 1, d}, 0.3);
    put(m, rng, "enc.pre_encode.conv.0.bias", {d}, 0.1);
    put(m, rng, "enc.pre_encode.conv.2.weight", {3, 3, d, d}, 0.1);
    put(m, rng, "enc.pre_encode.conv.2.bias", {d}, 0.1);
    // One input per channel and remaining band: 16 * 2 = 32 for the default sizes, in the
    // channel-major order that stem_2d flattens to.
    put(m, rng, "enc.pre_encode.out.weight", {d * s.bands(), d}, 0.2);
    put(m, rng, "enc.pre_encode.out.bias", {d}, 0.1);
  } else {
    put(m, rng, "enc.pre_encode.conv.0.weight", {s.k_sub, s.M, d}, 0.3);
    put(m, rng, "enc.pre_encode.conv.0.bias", {d}, 0.1);
    put(m, rng, "enc.pre_encode.conv.2.weight", {s.k_sub, d, d}, 0.2);
    put(m, rng, "enc.pre_encode.conv.2.bias", {d}, 0.1);
  }
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_conv", "conv.ln", "norm_attn", "norm_ff2", "norm_out"}) {
      // A folded batch norm is a scale and a shift per channel, the same shapes as the layer
      // norm's weight and bias, so it takes that entry's place under other names. A model holds
      // one pair or the other, and ref_encoder picks by the same flag.
      const bool bn = s.batch_norm && std::string(n) == "conv.ln";
      put(m, rng, p + (bn ? "conv.bn.scale" : std::string(n) + ".weight"), {d}, 0.1, 1.0);
      put(m, rng, p + (bn ? "conv.bn.shift" : std::string(n) + ".bias"), {d}, 0.1);
    }
    for (const char* n : {"ff1", "ff2"}) {
      put(m, rng, p + n + ".linear1.weight", {d, f}, 0.3);
      put(m, rng, p + n + ".linear1.bias", {f}, 0.1);
      put(m, rng, p + n + ".linear2.weight", {f, d}, 0.2);
      put(m, rng, p + n + ".linear2.bias", {d}, 0.1);
    }
    // Twice the width goes out because the gated linear unit that follows uses one half to gate
    // the other, which leaves d channels for the depthwise convolution.
    put(m, rng, p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.3);
    put(m, rng, p + "conv.pointwise1.bias", {2 * d}, 0.1);
    put(m, rng, p + "conv.depthwise.weight", {s.K, 1, d}, 0.4);
    put(m, rng, p + "conv.depthwise.bias", {d}, 0.1);
    put(m, rng, p + "conv.pointwise2.weight", {1, d, d}, 0.3);
    put(m, rng, p + "conv.pointwise2.bias", {d}, 0.1);
    for (const char* a : {"q", "k", "v", "out"}) {
      put(m, rng, p + "attn.linear_" + a + ".weight", {d, d}, 0.3);
      put(m, rng, p + "attn.linear_" + a + ".bias", {d}, 0.1);
    }
  }
  const int64_t V = s.V(), H = s.H, J = s.J;
  // A CTC model ends here with a single kernel-1 convolution as its head, so it carries no pred.*
  // or joint.* tensors.
  if (s.ctc) {
    put(m, rng, "head.ctc.weight", {1, d, V}, 0.4);
    put(m, rng, "head.ctc.bias", {V}, 0.2);
    return m;
  }
  put(m, rng, "pred.embed.weight", {H, V}, 0.5);
  for (int l = 0; l < s.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // The 4 * H rows are four gates stacked in blocks of H. ref_rnnt reads them as input gate,
    // forget gate, cell candidate and output gate, and Wh and bias share that order.
    put(m, rng, p + "Wx", {H, 4 * H}, 0.4);
    put(m, rng, p + "Wh", {H, 4 * H}, 0.4);
    put(m, rng, p + "bias", {4 * H}, 0.2);
  }
  put(m, rng, "joint.enc.weight", {d, J}, 0.4);
  put(m, rng, "joint.enc.bias", {J}, 0.2);
  put(m, rng, "joint.pred.weight", {H, J}, 0.5);
  put(m, rng, "joint.pred.bias", {J}, 0.2);
  put(m, rng, "joint.out.weight", {J, V}, 0.5);
  put(m, rng, "joint.out.bias", {V}, 0.3);
  return m;
}

// Every weight zero but one entry of the head's bias: every frame reads `cls`.
inline WeightMap constant_weights(const Spec& s, int32_t cls) {
  WeightMap m = make_weights(s);
  // With the weights at zero the input no longer matters and the logits equal the head's bias: 5
  // for cls and 0 for the rest. The window keeps its values.
  for (auto& [name, w] : m)
    if (name != "frontend.window") std::fill(w.data.begin(), w.data.end(), 0.0f);
  // cls must lie in 0..V() - 1, as the index is not checked. With the transducer head a non-blank
  // cls wins at every step, so ref_rnnt emits it up to the symbol cap in each frame, while the
  // blank id gives an empty result.
  m[s.ctc ? "head.ctc.bias" : "joint.out.bias"].data[static_cast<size_t>(cls)] = 5.0f;
  return m;
}

// The subsampling, max_symbols and center keys are written when the Spec asks for them, so a
// default Spec produces a file that lacks all three. The head keys follow the head kind, matching
// the tensors make_weights wrote.
inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto str = [&](const char* k, const char* v) { gguf_set_val_str(g, k, v); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  str("general.architecture", "gigaam");
  str("stt.gigaam.head_kind", s.ctc ? "ctc" : "rnnt");
  u32("stt.gigaam.encoder.n_layers", s.layers);
  u32("stt.gigaam.encoder.d_model", s.d);
  u32("stt.gigaam.encoder.n_heads", s.heads);
  u32("stt.gigaam.encoder.d_ff", s.ff);
  u32("stt.gigaam.encoder.conv_kernel", s.K);
  // Two stride-2 convolutions in either stem give 2 * 2 = 4, so this is a constant and not a Spec
  // field.
  u32("stt.gigaam.encoder.subsampling_factor", 4);
  u32("stt.gigaam.encoder.subs_kernel_size", s.k_sub);
  u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
  u32("stt.gigaam.encoder.feat_in", s.M);
  str("stt.gigaam.encoder.self_attention_model", "rotary");
  str("stt.gigaam.encoder.conv_norm_type", s.batch_norm ? "batch_norm" : "layer_norm");
  if (s.conv2d) str("stt.gigaam.encoder.subsampling", "conv2d");
  if (s.max_symbols > 0) u32("stt.gigaam.decoding.max_symbols", s.max_symbols);
  if (s.ctc) {
    u32("stt.gigaam.head.feat_in", s.d);
    u32("stt.gigaam.head.num_classes", s.V());
  } else {
    u32("stt.gigaam.predictor.hidden", s.H);
    u32("stt.gigaam.predictor.n_layers", s.pred_layers);
    u32("stt.gigaam.predictor.vocab", s.V());
    u32("stt.gigaam.joint.hidden", s.J);
    u32("stt.gigaam.joint.num_classes", s.V());
    str("stt.gigaam.joint.activation", "relu");
  }
  transcribe::test::set_mel_keys(g, {.type = "gigaam_mel",
                                     .num_mels = s.M,
                                     .n_fft = s.n_fft,
                                     .win_length = s.win,
                                     .hop_length = s.hop,
                                     .window = "hann",
                                     .normalize = "none"});
  str("stt.frontend.mel_norm", "none");
  if (s.center) gguf_set_val_bool(g, "stt.frontend.center", true);
  f32("stt.frontend.log_clamp_min", 1e-9f);
  f32("stt.frontend.log_clamp_max", 1e9f);
  str("tokenizer.ggml.model", "unigram");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
}

// The lambda holds its own copy of s, so the returned function stays valid after the caller's Spec
// is gone. edit may be left empty.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

// ---- the plain pass: activations frame-major [T][d] ----

inline const std::vector<float>& at(const WeightMap& w, const std::string& n) { return w.at(n).data; }

// The conformer block's plain pieces, in the argument order these tests read.
inline Vec layer_norm(const Vec& x, int d, const std::vector<float>& g, const std::vector<float>& b,
                      double eps = 1e-5) {
  return conformer::ref::layer_norm(x, d, g, &b, eps);
}

// W holds `out` rows of `in` values.
inline Vec linear(const Vec& x, int in, const std::vector<float>& W, const std::vector<float>& b) {
  return conformer::ref::linear(W, &b, in, static_cast<int>(b.size()), x);
}

using conformer::ref::silu;

// The half-step feed-forward `n` ("1" or "2") of the block under p.
inline Vec feed_forward(const WeightMap& w, const std::string& p, const char* n, const Vec& x, const Spec& s) {
  const std::string f = p + "ff" + n, norm = p + "norm_ff" + n;
  return conformer::ref::feed_forward(x, s.d, s.ff,
                                      {&at(w, norm + ".weight"), &at(w, norm + ".bias"), &at(w, f + ".linear1.weight"),
                                       &at(w, f + ".linear1.bias"), &at(w, f + ".linear2.weight"),
                                       &at(w, f + ".linear2.bias")});
}

// The 2-D stem: two 3x3 stride-2 convolutions (zero padding 1) over (time,
// band) with ReLU, each frame's channels of bands flattened channel-major and
// projected. Input mel-major [M][T]; output [T'][d].
inline Vec stem_2d(const WeightMap& w, const Spec& s, const std::vector<float>& mel, int T, int& Tp) {
  const int d = s.d;
  // x [C][T][F] -> [d][T'][F'].
  auto conv = [&](const Vec& x, int cin, int Tin, int Fin, const std::string& name, int& Tout, int& Fout) {
    // This is (n + 2 - 3) / 2 + 1 for a 3-wide kernel with one padded cell on each side. Ten
    // frames become 5 in the first convolution and 3 in the second.
    Tout = (Tin - 1) / 2 + 1, Fout = (Fin - 1) / 2 + 1;
    const auto& W = at(w, name + ".weight");
    const auto& b = at(w, name + ".bias");
    Vec y(static_cast<size_t>(d * Tout * Fout));
    for (int c = 0; c < d; ++c)
      for (int t = 0; t < Tout; ++t)
        for (int f = 0; f < Fout; ++f) {
          double v = b[static_cast<size_t>(c)];
          for (int ci = 0; ci < cin; ++ci)
            for (int i = 0; i < 3; ++i)
              for (int j = 0; j < 3; ++j) {
                const int st = 2 * t + i - 1, sf = 2 * f + j - 1;
                // Skipping cells outside the input is the zero padding: they would have added
                // nothing.
                if (st < 0 || st >= Tin || sf < 0 || sf >= Fin) continue;
                // The kernel is stored [out][in][time][band], with the band offset j running
                // fastest. Swapping i and j would transpose each kernel and still give a plausible
                // shape.
                v += W[static_cast<size_t>(((c * cin + ci) * 3 + i) * 3 + j)] *
                     x[static_cast<size_t>((ci * Tin + st) * Fin + sf)];
              }
          y[static_cast<size_t>((c * Tout + t) * Fout + f)] = std::max(v, 0.0);
        }
    return y;
  };
  // The mel arrives band-major, but conv wants time before band, so it is transposed here into a
  // single-channel [T][M] plane.
  Vec x0(static_cast<size_t>(T * s.M));
  for (int m = 0; m < s.M; ++m)
    for (int t = 0; t < T; ++t) x0[static_cast<size_t>(t * s.M + m)] = mel[static_cast<size_t>(m * T + t)];
  int T1 = 0, F1 = 0, F2 = 0;
  const Vec x1 = conv(x0, 1, T, s.M, "enc.pre_encode.conv.0", T1, F1);
  const Vec x2 = conv(x1, d, T1, F1, "enc.pre_encode.conv.2", Tp, F2);
  // Within a frame the column is c * F2 + f, so with two bands channel 1 starts at column 2. The
  // projection's weights are laid out for this order.
  Vec flat(static_cast<size_t>(Tp * d * F2));
  for (int c = 0; c < d; ++c)
    for (int t = 0; t < Tp; ++t)
      for (int f = 0; f < F2; ++f)
        flat[static_cast<size_t>((t * d + c) * F2 + f)] = x2[static_cast<size_t>((c * Tp + t) * F2 + f)];
  return linear(flat, d * F2, at(w, "enc.pre_encode.out.weight"), at(w, "enc.pre_encode.out.bias"));
}

// Input mel-major [M][T]; output [T'][d].
inline Vec ref_encoder(const WeightMap& w, const Spec& s, const std::vector<float>& mel, int T) {
  const int d = s.d, k = s.k_sub, pad = (k - 1) / 2;
  auto conv = [&](const std::vector<double>& x, int cin, int Tin, const std::string& name, int& Tout) {
    // With k = 3 the padding is 1, so 10 frames give 9 / 2 + 1 = 5 and then 3, the same lengths as
    // the 2-D stem.
    Tout = (Tin + 2 * pad - k) / 2 + 1;
    const auto& W = at(w, name + ".weight");
    const auto& b = at(w, name + ".bias");
    std::vector<double> y(static_cast<size_t>(d * Tout));  // channel-major [d][Tout]
    for (int c = 0; c < d; ++c)
      for (int t = 0; t < Tout; ++t) {
        double v = b[static_cast<size_t>(c)];
        for (int ci = 0; ci < cin; ++ci)
          for (int j = 0; j < k; ++j) {
            const int src = 2 * t + j - pad;
            if (src >= 0 && src < Tin) v += W[static_cast<size_t>((c * cin + ci) * k + j)] * x[static_cast<size_t>(ci * Tin + src)];
          }
        y[static_cast<size_t>(c * Tout + t)] = std::max(v, 0.0);
      }
    return y;
  };
  int T1 = 0, Tp = 0;
  const std::vector<double> x0(mel.begin(), mel.end());
  Vec x;
  if (s.conv2d) {
    x = stem_2d(w, s, mel, T, Tp);
  } else {
    const auto x1 = conv(x0, s.M, T, "enc.pre_encode.conv.0", T1);
    const auto x2 = conv(x1, d, T1, "enc.pre_encode.conv.2", Tp);
    // The 1-D convolutions work channel-major, while the blocks below expect one row of d values
    // per frame, so the result is transposed. stem_2d already returns that layout.
    x.resize(static_cast<size_t>(Tp * d));
    for (int t = 0; t < Tp; ++t)
      for (int c = 0; c < d; ++c) x[static_cast<size_t>(t * d + c)] = x2[static_cast<size_t>(c * Tp + t)];
  }
  const int hd = d / s.heads;
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    x = feed_forward(w, p, "1", x, s);
    const Vec y = layer_norm(x, d, at(w, p + "norm_attn.weight"), at(w, p + "norm_attn.bias"));
    Vec yr = y;
    // The rotation is applied to the normalised input before the query and key projections, not to
    // their outputs. Values are projected from the unrotated y, so position affects the attention
    // scores but not the content that is mixed.
    conformer::ref::rotate_halves(yr, Tp, s.heads, hd, d, 5000.0);
    const Vec q = linear(yr, d, at(w, p + "attn.linear_q.weight"), at(w, p + "attn.linear_q.bias"));
    const Vec kk = linear(yr, d, at(w, p + "attn.linear_k.weight"), at(w, p + "attn.linear_k.bias"));
    const Vec v = linear(y, d, at(w, p + "attn.linear_v.weight"), at(w, p + "attn.linear_v.bias"));
    const Vec a = conformer::ref::attend(q, kk, v, Tp, s.heads, hd, d);
    const Vec o = linear(a, d, at(w, p + "attn.linear_out.weight"), at(w, p + "attn.linear_out.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    const Vec z = layer_norm(x, d, at(w, p + "norm_conv.weight"), at(w, p + "norm_conv.bias"));
    // Padding by (K - 1) / 2 on both sides keeps the frame count for an odd K (1 and 1 for K = 3),
    // which the residual addition below depends on.
    const int cp = (s.K - 1) / 2;
    // Exactly one norm pair is non-null, batch or layer. at() is evaluated for the chosen pair
    // alone, as the other's names are not in the map.
    const Vec c2 = conformer::ref::conv_module(
        z, d, s.K, cp, cp,
        {&at(w, p + "conv.pointwise1.weight"), &at(w, p + "conv.pointwise1.bias"), &at(w, p + "conv.depthwise.weight"),
         &at(w, p + "conv.depthwise.bias"), &at(w, p + "conv.pointwise2.weight"), &at(w, p + "conv.pointwise2.bias"),
         s.batch_norm ? &at(w, p + "conv.bn.scale") : nullptr, s.batch_norm ? &at(w, p + "conv.bn.shift") : nullptr,
        s.batch_norm ? nullptr : &at(w, p + "conv.ln.weight"), s.batch_norm ? nullptr : &at(w, p + "conv.ln.bias")});
    for (size_t i = 0; i < x.size(); ++i) x[i] += c2[i];
    x = feed_forward(w, p, "2", x, s);
    x = layer_norm(x, d, at(w, p + "norm_out.weight"), at(w, p + "norm_out.bias"));
  }
  return x;
}

// Frame-by-frame greedy transducer with stacked LSTM layers, up to max_symbols (else 10) a frame.
inline void ref_rnnt(const WeightMap& w, const Spec& s, const std::vector<float>& enc, int T, std::vector<int32_t>& ids,
                     std::vector<int32_t>& frames) {
  const int H = s.H, V = s.V(), blank = V - 1, d = s.d;
  std::vector<Vec> h(static_cast<size_t>(s.pred_layers), Vec(static_cast<size_t>(H), 0.0)), c = h;
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  // Each call advances h and c for every layer, so it may run just once per emitted token.
  auto feed = [&](int32_t id) {  // the predictor's output after feeding id (-1: zero input)
    Vec x(static_cast<size_t>(H), 0.0);
    if (id >= 0)
      for (int i = 0; i < H; ++i) x[static_cast<size_t>(i)] = at(w, "pred.embed.weight")[static_cast<size_t>(id * H + i)];
    for (int l = 0; l < s.pred_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      const auto& Wx = at(w, p + "Wx");
      const auto& Wh = at(w, p + "Wh");
      const auto& b = at(w, p + "bias");
      // All four gates are computed from the previous h before the loop below overwrites it.
      // Merging the two loops would mix old and new state.
      Vec gt(static_cast<size_t>(4 * H));
      for (int r = 0; r < 4 * H; ++r) {
        double v = b[static_cast<size_t>(r)];
        for (int i = 0; i < H; ++i)
          v += Wx[static_cast<size_t>(r * H + i)] * x[static_cast<size_t>(i)] + Wh[static_cast<size_t>(r * H + i)] * h[static_cast<size_t>(l)][static_cast<size_t>(i)];
        gt[static_cast<size_t>(r)] = v;
      }
      for (int j = 0; j < H; ++j) {
        double& cc = c[static_cast<size_t>(l)][static_cast<size_t>(j)];
        cc = sig(gt[static_cast<size_t>(H + j)]) * cc + std::tanh(gt[static_cast<size_t>(2 * H + j)]) * sig(gt[static_cast<size_t>(j)]);
        h[static_cast<size_t>(l)][static_cast<size_t>(j)] = std::tanh(cc) * sig(gt[static_cast<size_t>(3 * H + j)]);
      }
      // The layer's new hidden state is the next layer's input, and the last layer's is the
      // predictor output.
      x = h[static_cast<size_t>(l)];
    }
    return x;
  };
  // The first output comes from a zero input, not from the blank's embedding. g then carries over
  // between frames until a token is emitted.
  Vec g = feed(-1);
  for (int t = 0; t < T; ++t) {
    Vec e(enc.begin() + t * d, enc.begin() + (t + 1) * d);
    const Vec je = linear(e, d, at(w, "joint.enc.weight"), at(w, "joint.enc.bias"));
    // When the cap is reached, decoding moves to the next frame with the predictor already
    // advanced by the last token.
    for (int k = 0; k < (s.max_symbols > 0 ? s.max_symbols : 10); ++k) {
      Vec z = linear(g, H, at(w, "joint.pred.weight"), at(w, "joint.pred.bias"));
      for (size_t i = 0; i < z.size(); ++i) z[i] = std::max(0.0, z[i] + je[i]);
      const Vec l = linear(z, s.J, at(w, "joint.out.weight"), at(w, "joint.out.bias"));
      // max_element returns the first of equal maxima, so a tie goes to the lower id, and a token
      // tied with the blank is emitted because the blank comes last.
      const int best = static_cast<int>(std::max_element(l.begin(), l.end()) - l.begin());
      // A blank leaves g and the LSTM state untouched, so the next frame starts from the same
      // prediction.
      if (best == blank) break;
      ids.push_back(best);
      frames.push_back(t);
      g = feed(best);
    }
  }
}

}  // namespace transcribe::gigaam::test
