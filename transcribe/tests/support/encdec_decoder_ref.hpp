// The plain decoder of the encoder-decoder block in double precision, and the
// pieces it is made of: rotary self-attention, cross-attention over the encoder
// states, a gated feed-forward, bias-free norms. Weights in ggml's layout,
// activations frame-major: x[t * D + d].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/block_refs.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::encdec::ref {

using whisper::test::WeightMap;
using whisper::test::layer_name;

using Vec = std::vector<double>;

inline const std::vector<float>& at(const WeightMap& w, const std::string& name) { return w.at(name).data; }

// y[o] = Σ_i W[o·in + i] x[i] for every column of x (cols × in, frame-major).
inline Vec mat(const std::vector<float>& W, const Vec& x, int64_t in, int64_t out) {
  return block_ref::linear(x.data(), x.size() / in, in, W.data(), nullptr, out);
}

inline void add_to(Vec& x, const Vec& y) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

inline void add_bias(Vec& x, const std::vector<float>& b) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += b[i % b.size()];
}

inline Vec layer_norm(const Vec& x, int64_t D, const std::vector<float>& w) {
  return block_ref::layer_norm(x.data(), x.size() / D, D, w.data(), nullptr, 1e-5);
}

using block_ref::gelu;
inline double silu(double v) { return v / (1 + std::exp(-v)); }

// Rotates the first n_rot entries of every head of a D-wide frame at position p.
inline void rope(Vec& x, int64_t frame, int32_t D, int32_t H, int32_t n_rot, int32_t p, double theta) {
  const int32_t hd = D / H;
  for (int32_t h = 0; h < H; ++h)
    for (int32_t i = 0; i + 1 < n_rot; i += 2) {
      const double ang = p * std::pow(theta, -static_cast<double>(i) / n_rot);
      double& a = x[static_cast<size_t>(frame * D + h * hd + i)];
      double& b = x[static_cast<size_t>(frame * D + h * hd + i + 1)];
      const double a0 = a, b0 = b;
      a = a0 * std::cos(ang) - b0 * std::sin(ang);
      b = a0 * std::sin(ang) + b0 * std::cos(ang);
    }
}

// Query frame i attends keys 0..n_keys(i)-1.
inline Vec attend(const Vec& q, const Vec& k, const Vec& v, int32_t D, int32_t H,
                  const std::function<int64_t(int64_t)>& n_keys) {
  const int32_t hd = D / H;
  const int64_t Tq = static_cast<int64_t>(q.size()) / D;
  Vec out(q.size(), 0.0);
  for (int64_t i = 0; i < Tq; ++i)
    for (int32_t h = 0; h < H; ++h) {
      const int64_t n = n_keys(i);
      Vec s(static_cast<size_t>(n));
      double mx = -1e300;
      for (int64_t j = 0; j < n; ++j) {
        double acc = 0;
        for (int32_t e = 0; e < hd; ++e) acc += q[i * D + h * hd + e] * k[j * D + h * hd + e];
        s[j] = acc / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      double sum = 0;
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int64_t j = 0; j < n; ++j)
        for (int32_t e = 0; e < hd; ++e) out[i * D + h * hd + e] += s[j] / sum * v[j * D + h * hd + e];
    }
  return out;
}

// The rotated width of a head: a share `rot` of D / H, even.
inline int32_t rotated_width(int32_t D, int32_t H, float rot) {
  const int32_t n = static_cast<int32_t>(std::floor((D / H) * static_cast<double>(rot)));
  return n - n % 2;
}

// The rotary self-attention sub-layer under `p` ("...attn.") over normed rows h [n][D]:
// q, k, v, positions 0.. on q and k, then the output projection; row i sees keys 0..n_keys(i)-1.
inline Vec roped_self_attention(const WeightMap& w, const std::string& p, const Vec& h, int32_t D, int32_t H,
                                int32_t n_rot, const std::function<int64_t(int64_t)>& n_keys) {
  Vec q = mat(at(w, p + "q.weight"), h, D, D), k = mat(at(w, p + "k.weight"), h, D, D);
  Vec v = mat(at(w, p + "v.weight"), h, D, D);
  const int64_t n = static_cast<int64_t>(h.size()) / D;
  for (int64_t t = 0; t < n; ++t) {
    rope(q, t, D, H, n_rot, static_cast<int32_t>(t), 10000.0);
    rope(k, t, D, H, n_rot, static_cast<int32_t>(t), 10000.0);
  }
  return mat(at(w, p + "out.weight"), attend(q, k, v, D, H, n_keys), D, D);
}

// The decoder's shapes: width, heads, gated feed-forward width, vocabulary, layers, rotated share.
struct DecoderShape {
  int32_t D, H, Fd, V, Ld;
  float rot;
};

// Raw logits [n][V] of a causal decode of `tokens` from position 0 over enc [T][D];
// the output head is the token embedding unless another table is named.
inline Vec decoder_logits(const WeightMap& w, const DecoderShape& s, const Vec& enc, const std::vector<int32_t>& tokens,
                           const std::string& head = "dec.token_embd.weight") {
  const int32_t D = s.D, n_rot = rotated_width(s.D, s.H, s.rot);
  const auto n = static_cast<int64_t>(tokens.size());
  const int64_t T = static_cast<int64_t>(enc.size()) / D;
  const auto& E = at(w, "dec.token_embd.weight");
  Vec x(static_cast<size_t>(n * D));
  for (int64_t i = 0; i < n; ++i)
    for (int32_t d = 0; d < D; ++d) x[i * D + d] = E[static_cast<size_t>(tokens[i]) * D + d];
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = layer_name("dec.blocks.%d.", l);
    Vec h = layer_norm(x, D, at(w, p + "norm_self.weight"));
    add_to(x, roped_self_attention(w, p + "self_attn.", h, D, s.H, n_rot, [](int64_t i) { return i + 1; }));
    h = layer_norm(x, D, at(w, p + "norm_cross.weight"));
    Vec cq = mat(at(w, p + "cross_attn.q.weight"), h, D, D);
    Vec ck = mat(at(w, p + "cross_attn.k.weight"), enc, D, D), cv = mat(at(w, p + "cross_attn.v.weight"), enc, D, D);
    add_to(x, mat(at(w, p + "cross_attn.out.weight"), attend(cq, ck, cv, D, s.H, [&](int64_t) { return T; }), D, D));
    h = layer_norm(x, D, at(w, p + "norm_ffn.weight"));
    Vec f = mat(at(w, p + "ffn.fc1.weight"), h, D, 2 * s.Fd);
    add_bias(f, at(w, p + "ffn.fc1.bias"));
    Vec g(static_cast<size_t>(n * s.Fd));
    for (int64_t i = 0; i < n; ++i)
      for (int32_t u = 0; u < s.Fd; ++u) g[i * s.Fd + u] = silu(f[i * 2 * s.Fd + s.Fd + u]) * f[i * 2 * s.Fd + u];
    Vec o = mat(at(w, p + "ffn.fc2.weight"), g, s.Fd, D);
    add_bias(o, at(w, p + "ffn.fc2.bias"));
    add_to(x, o);
  }
  return mat(at(w, head), layer_norm(x, D, at(w, "dec.final_norm.weight")), D, s.V);
}

}  // namespace transcribe::encdec::ref
