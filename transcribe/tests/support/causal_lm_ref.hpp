// A plain double-precision pass through the causal-LM decoder that the audio-LM
// families share (blocks/audio_lm): pre-norm layers of grouped-query attention
// with per-head query and key norms and NeoX rotation, a gated SiLU
// feed-forward, the final norm and the head tied to the token table. Each
// family's test runs its own shapes through it; Granite's non-autoregressive
// decoder runs the same layers without the head norms or the causal mask, with
// its own attention and residual scales.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/block_refs.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::test::causal_lm_ref {

using Vec = std::vector<double>;
using whisper::test::Weight;
using whisper::test::WeightMap;

// The decoder's shape: layers, query heads, key-value heads, head size.
struct Shape {
  int layers = 1, n_heads = 1, n_kv = 1, hd = 1;
  double eps = 1e-6, theta = 1000000.0;
  bool head_norms = true;  // per-head query and key norms
  bool causal = true;      // each row attends to itself and the rows before it
  double attn_scale = 0;   // 0: 1 / sqrt(hd)
  double residual_scale = 1;
};

// y = W x for a ggml [in, out] weight.
inline Vec mul(const Weight& w, const Vec& x) {
  return block_ref::linear(x.data(), 1, w.ne[0], w.data.data(), nullptr, w.ne[1]);
}

// RMS norm of x[off, off + n) times w (n 0: the whole row).
inline Vec rms(Vec x, const Weight& w, double eps, size_t off = 0, size_t n = 0) {
  if (n == 0) n = x.size();
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
  for (size_t i = 0; i < n; ++i) x[off + i] *= r * w.data[i];
  return x;
}

// NeoX rotation of the head at x[off, off + hd).
inline void rope(Vec& x, size_t off, int hd, int pos, double theta) {
  const int half = hd / 2;
  for (int i = 0; i < half; ++i) {
    const double a = pos * std::pow(theta, -2.0 * i / hd);
    const double x0 = x[off + i], x1 = x[off + i + half];
    x[off + i] = x0 * std::cos(a) - x1 * std::sin(a);
    x[off + i + half] = x0 * std::sin(a) + x1 * std::cos(a);
  }
}

// Every row after the layers, before the final norm, for the given input rows
// (embeddings, audio rows).
inline std::vector<Vec> layers(const WeightMap& w, const Shape& s, std::vector<Vec> x) {
  const size_t T = x.size();
  const int group = s.n_heads / s.n_kv;
  const auto hd = static_cast<size_t>(s.hd);
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    auto W = [&](const char* n) -> const Weight& { return w.at(p + n); };
    std::vector<Vec> q(T), k(T), v(T);
    for (size_t t = 0; t < T; ++t) {
      const Vec h = rms(x[t], W("norm_attn.weight"), s.eps);
      q[t] = mul(W("attn.q.weight"), h), k[t] = mul(W("attn.k.weight"), h), v[t] = mul(W("attn.v.weight"), h);
      for (int hh = 0; hh < s.n_heads; ++hh) {
        if (s.head_norms) q[t] = rms(q[t], W("attn.q_norm.weight"), s.eps, static_cast<size_t>(hh) * hd, hd);
        rope(q[t], static_cast<size_t>(hh) * hd, s.hd, static_cast<int>(t), s.theta);
      }
      for (int hh = 0; hh < s.n_kv; ++hh) {
        if (s.head_norms) k[t] = rms(k[t], W("attn.k_norm.weight"), s.eps, static_cast<size_t>(hh) * hd, hd);
        rope(k[t], static_cast<size_t>(hh) * hd, s.hd, static_cast<int>(t), s.theta);
      }
    }
    for (size_t t = 0; t < T; ++t) {
      Vec a(static_cast<size_t>(s.n_heads) * hd, 0.0);
      for (int hh = 0; hh < s.n_heads; ++hh) {
        const size_t qo = static_cast<size_t>(hh) * hd, ko = static_cast<size_t>(hh / group) * hd;
        const size_t keys = s.causal ? t + 1 : T;
        Vec sc(keys);
        double mx = -1e300;
        for (size_t j = 0; j < keys; ++j) {
          double d = 0;
          for (size_t i = 0; i < hd; ++i) d += q[t][qo + i] * k[j][ko + i];
          sc[j] = s.attn_scale != 0 ? d * s.attn_scale : d / std::sqrt(static_cast<double>(s.hd));
          mx = std::max(mx, sc[j]);
        }
        double sum = 0;
        for (double& e : sc) sum += (e = std::exp(e - mx));
        for (size_t j = 0; j < keys; ++j)
          for (size_t i = 0; i < hd; ++i) a[qo + i] += sc[j] / sum * v[j][ko + i];
      }
      const Vec o = mul(W("attn.o.weight"), a);
      for (size_t i = 0; i < o.size(); ++i) x[t][i] += s.residual_scale * o[i];
    }
    for (size_t t = 0; t < T; ++t) {
      const Vec h = rms(x[t], W("norm_ffn.weight"), s.eps);
      Vec g = mul(W("ffn.gate.weight"), h);
      const Vec u = mul(W("ffn.up.weight"), h);
      for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
      const Vec d = mul(W("ffn.down.weight"), g);
      for (size_t i = 0; i < d.size(); ++i) x[t][i] += s.residual_scale * d[i];
    }
  }
  return x;
}

// The head over one row: the final norm, then the token table.
inline Vec logits(const WeightMap& w, const Shape& s, const Vec& row) {
  return mul(w.at("dec.token_embd.weight"), rms(row, w.at("dec.output_norm.weight"), s.eps));
}

// Last-row logits of a prompt whose input rows (embeddings, audio rows) are given.
inline Vec last_logits(const WeightMap& w, const Shape& s, std::vector<Vec> x) {
  return logits(w, s, layers(w, s, std::move(x)).back());
}

// Each value within 1e-4 of the largest reference magnitude.
inline void expect_close(const std::vector<float>& got, const Vec& want) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * scale) << i;
}

}  // namespace transcribe::test::causal_lm_ref
