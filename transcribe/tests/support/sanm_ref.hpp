// A plain double-precision pass through SANM encoder layers, for checking the
// graphs of the families built on them. Activations are frame-major [T][d].
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/block_refs.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::test::sanm_ref {

using Vec = std::vector<double>;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Callers pass the width before the frame count, while block_ref::layer_norm takes the frames
// first, so the two swap places here.
inline Vec layer_norm(const Vec& x, int d, int T, const Weight& w, const Weight& b, double eps = 1e-12) {
  return block_ref::layer_norm(x.data(), T, d, w.data.data(), b.data.data(), eps);
}

// w is [in, out] in ggml order: row o holds the `in` weights of output o.
inline Vec linear(const Vec& x, int in, int T, const Weight& w, const Weight* b) {
  // The output width comes from w.ne[1], so a matrix of the wrong shape changes the result's size.
  // A null b means no bias.
  return block_ref::linear(x.data(), T, in, w.data.data(), b != nullptr ? b->data.data() : nullptr, w.ne[1]);
}

struct Shape {
  int D = 0, heads = 0, F = 0, K = 0;
};

// One layer under prefix p with input width `in`; the first layer has no
// residual around its attention.
inline Vec layer(const WeightMap& w, const std::string& p, const Vec& x, int in, int T, const Shape& s, bool first) {
  // heads must divide D, as the division drops any remainder: 16 / 2 gives 8 channels a head.
  const int D = s.D, hd = s.D / s.heads;
  const Vec h = layer_norm(x, in, T, w.at(p + ".norm_attn.weight"), w.at(p + ".norm_attn.bias"));
  const Vec qkv = linear(h, in, T, w.at(p + ".attn.qkv.weight"), &w.at(p + ".attn.qkv.bias"));
  // Each frame's row is 3 * D long: queries, then keys, then values. With D = 16, value channel 5
  // of frame 2 sits at 2 * 48 + 32 + 5 = 133.
  auto at = [&](int t, int part, int i) { return qkv[static_cast<size_t>(t * 3 * D + part * D + i)]; };
  Vec att(static_cast<size_t>(D * T), 0.0);
  for (int hh = 0; hh < s.heads; ++hh)
    for (int t = 0; t < T; ++t) {
      std::vector<double> sc(static_cast<size_t>(T));
      double mx = -1e300;
      for (int j = 0; j < T; ++j) {
        double d = 0;
        for (int i = 0; i < hd; ++i) d += at(t, 0, hh * hd + i) * at(j, 1, hh * hd + i);
        sc[static_cast<size_t>(j)] = d / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, sc[static_cast<size_t>(j)]);
      }
      double sum = 0;
      // Taking the maximum off first makes the largest term exp(0) = 1, so nothing overflows and
      // the sum is never below 1.
      for (double& e : sc) sum += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int i = 0; i < hd; ++i)
          att[static_cast<size_t>(t * D + hh * hd + i)] += sc[static_cast<size_t>(j)] / sum * at(j, 2, hh * hd + i);
    }
  Vec a = linear(att, D, T, w.at(p + ".attn.out.weight"), &w.at(p + ".attn.out.bias"));
  const Weight& k = w.at(p + ".attn.fsmn.weight");
  const int pad = (s.K - 1) / 2;
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c) {
      // The memory branch filters the values, not the attention output, and starts from the value
      // itself as its own residual.
      double m = at(t, 2, c);
      for (int j = 0; j < s.K; ++j) {
        // With K = 5, pad is 2 and frame t reads t - 2 to t + 2. Frames past either end count as
        // zero, so frame 0 skips j = 0 and 1.
        const int src = t + j - pad;
        if (src >= 0 && src < T) m += k.data[static_cast<size_t>(c * s.K + j)] * at(src, 2, c);
      }
      a[static_cast<size_t>(t * D + c)] += m;
    }
  // x is `in` wide and a is D wide, so the sum needs in == D, which encoder() ensures for the
  // later layers.
  if (!first)
    for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
  const Vec n = layer_norm(a, D, T, w.at(p + ".norm_ffn.weight"), w.at(p + ".norm_ffn.bias"));
  Vec f = linear(n, D, T, w.at(p + ".ffn.fc1.weight"), &w.at(p + ".ffn.fc1.bias"));
  for (double& v : f) v = std::max(v, 0.0);
  const Vec o = linear(f, s.F, T, w.at(p + ".ffn.fc2.weight"), &w.at(p + ".ffn.fc2.bias"));
  for (size_t i = 0; i < a.size(); ++i) a[i] += o[i];
  return a;
}

// "enc.encoders0.0", n_blocks - 1 "enc.encoders.%d", "enc.after_norm",
// tp_blocks "enc.tp_encoders.%d", "enc.tp_norm".
inline Vec encoder(const WeightMap& w, Vec x, int in, int T, const Shape& s, int n_blocks, int tp_blocks) {
  x = layer(w, "enc.encoders0.0", x, in, T, s, true);
  for (int i = 0; i < n_blocks - 1; ++i) x = layer(w, "enc.encoders." + std::to_string(i), x, s.D, T, s, false);
  // This norm runs between the two stacks even when tp_blocks is 0.
  x = layer_norm(x, s.D, T, w.at("enc.after_norm.weight"), w.at("enc.after_norm.bias"));
  for (int i = 0; i < tp_blocks; ++i) x = layer(w, "enc.tp_encoders." + std::to_string(i), x, s.D, T, s, false);
  return layer_norm(x, s.D, T, w.at("enc.tp_norm.weight"), w.at("enc.tp_norm.bias"));
}

}  // namespace transcribe::test::sanm_ref
