// Plain C++ forward passes of the FastConformer pieces, in double precision,
// reading weights in ggml's layout. Activations are frame-major: x[t * D + d].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/block_refs.hpp"

namespace transcribe::conformer::ref {

using Vec = std::vector<double>;

inline Vec to_d(const std::vector<float>& v) { return Vec(v.begin(), v.end()); }

// W [in, out] (ggml), x T rows of `in`: T rows of `out`.
inline Vec linear(const std::vector<float>& W, const std::vector<float>* b, int in, int out, const Vec& x) {
  return block_ref::linear(x.data(), x.size() / in, in, W.data(), b != nullptr ? b->data() : nullptr, out);
}

inline Vec layer_norm(const Vec& x, int D, const std::vector<float>& g, const std::vector<float>* b,
                      double eps = 1e-5) {
  return block_ref::layer_norm(x.data(), x.size() / D, D, g.data(), b != nullptr ? b->data() : nullptr, eps);
}

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
inline double silu(double v) { return v * sigmoid(v); }

struct Ffn {
  const std::vector<float>*norm_w, *norm_b, *w1, *b1, *w2, *b2;
};

inline Vec feed_forward(const Vec& x, int D, int F, const Ffn& f) {
  Vec h = linear(*f.w1, f.b1, D, F, layer_norm(x, D, *f.norm_w, f.norm_b));
  for (double& v : h) v = silu(v);
  Vec y = linear(*f.w2, f.b2, F, D, h);
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] + 0.5 * y[i];
  return out;
}

// Rotary embedding: each head's two halves turned by position, `base` setting
// the frequencies. Rows of `x` are `width` wide, T of them.
inline void rotate_halves(Vec& x, int T, int heads, int hd, int width, double base) {
  const int half = hd / 2;
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < half; ++i) {
        const double th = t * std::pow(base, -2.0 * i / hd);
        const size_t i0 = static_cast<size_t>(t * width + h * hd + i), i1 = i0 + static_cast<size_t>(half);
        const double a0 = x[i0], a1 = x[i1];
        x[i0] = a0 * std::cos(th) - a1 * std::sin(th);
        x[i1] = a0 * std::sin(th) + a1 * std::cos(th);
      }
}

// Softmax attention of every position over all T, head by head.
inline Vec attend(const Vec& q, const Vec& k, const Vec& v, int T, int heads, int hd, int width) {
  Vec out(q.size(), 0.0);
  for (int h = 0; h < heads; ++h)
    for (int t = 0; t < T; ++t) {
      std::vector<double> sc(static_cast<size_t>(T));
      double mx = -1e300, sum = 0;
      for (int j = 0; j < T; ++j) {
        double dot = 0;
        for (int i = 0; i < hd; ++i)
          dot += q[static_cast<size_t>(t * width + h * hd + i)] * k[static_cast<size_t>(j * width + h * hd + i)];
        sc[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, sc[static_cast<size_t>(j)]);
      }
      for (double& e : sc) sum += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int i = 0; i < hd; ++i)
          out[static_cast<size_t>(t * width + h * hd + i)] +=
              sc[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j * width + h * hd + i)];
    }
  return out;
}

struct Attn {
  const std::vector<float>*wq, *bq, *wk, *bk, *wv, *bv, *wo, *bo, *wpos, *u, *v;
};

// Queries are the last T_q rows of kv (absolute positions T_kv - T_q + i).
// pos holds the encodings of distances top, top - 1, ...; a distance outside
// [lo, hi] is not seen.
inline Vec attention(const Vec& kv, int T_q, const Vec& pos, int top, int lo, int hi, int D, int H, const Attn& a,
                     const std::vector<uint8_t>* allowed = nullptr) {
  const int T_kv = static_cast<int>(kv.size()) / D;
  const int hd = D / H;
  Vec q_in(kv.end() - static_cast<long>(T_q) * D, kv.end());
  Vec q = linear(*a.wq, a.bq, D, D, q_in), k = linear(*a.wk, a.bk, D, D, kv), v = linear(*a.wv, a.bv, D, D, kv);
  Vec p = linear(*a.wpos, nullptr, D, D, pos);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  Vec out(static_cast<size_t>(T_q) * D, 0.0);
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < T_q; ++i) {
      std::vector<double> s(T_kv, -std::numeric_limits<double>::infinity());
      const int qpos = T_kv - T_q + i;
      double mx = -std::numeric_limits<double>::infinity();
      for (int j = 0; j < T_kv; ++j) {
        const int dist = qpos - j;
        if (dist < lo || dist > hi) continue;
        if (allowed != nullptr && !(*allowed)[static_cast<size_t>(i) * T_kv + j]) continue;
        const int idx = top - dist;
        double ac = 0, bd = 0;
        for (int d = 0; d < hd; ++d) {
          const int c = h * hd + d;
          ac += (q[i * D + c] + (*a.u)[c]) * k[j * D + c];
          bd += (q[i * D + c] + (*a.v)[c]) * p[idx * D + c];
        }
        s[j] = (ac + bd) * scale;
        mx = std::max(mx, s[j]);
      }
      double sum = 0;
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int j = 0; j < T_kv; ++j)
        for (int d = 0; d < hd; ++d) out[i * D + h * hd + d] += s[j] / sum * v[j * D + h * hd + d];
    }
  return linear(*a.wo, a.bo, D, D, out);
}

struct Conv {
  const std::vector<float>*pw1, *pw1_b, *dw, *dw_b, *pw2, *pw2_b;
  const std::vector<float>*scale, *shift;  // batch norm folded, or
  const std::vector<float>*ln_w, *ln_b;    // layer norm when scale is null
};

// x normalised, T rows; `front` holds pad_l rows put before the gated input
// (zeros when empty). Gated rows from `valid` on are zeroed (negative: none).
inline Vec conv_module(const Vec& x, int D, int K, int pad_l, int pad_r, const Conv& c, const Vec& front = {},
                       Vec* gated = nullptr, int valid = -1) {
  const int T = static_cast<int>(x.size()) / D;
  Vec y = linear(*c.pw1, c.pw1_b, D, 2 * D, x);
  const int Tp = T + pad_l + pad_r;
  Vec g(static_cast<size_t>(Tp) * D, 0.0);
  for (int t = 0; t < pad_l && !front.empty(); ++t)
    for (int d = 0; d < D; ++d) g[t * D + d] = front[t * D + d];
  for (int t = 0; t < T && (valid < 0 || t < valid); ++t)
    for (int d = 0; d < D; ++d) g[(t + pad_l) * D + d] = y[t * 2 * D + d] * sigmoid(y[t * 2 * D + D + d]);
  if (gated != nullptr) *gated = g;
  const int T_out = Tp - K + 1;
  Vec o(static_cast<size_t>(T_out) * D);
  for (int t = 0; t < T_out; ++t)
    for (int d = 0; d < D; ++d) {
      double s = c.dw_b ? (*c.dw_b)[d] : 0.0;
      for (int k = 0; k < K; ++k) s += (*c.dw)[d * K + k] * g[(t + k) * D + d];
      o[t * D + d] = s;
    }
  if (c.scale != nullptr) {
    for (int t = 0; t < T_out; ++t)
      for (int d = 0; d < D; ++d) o[t * D + d] = o[t * D + d] * (*c.scale)[d] + (*c.shift)[d];
  } else {
    o = layer_norm(o, D, *c.ln_w, c.ln_b);
  }
  for (double& v : o) v = silu(v);
  return linear(*c.pw2, c.pw2_b, D, D, o);
}

inline Vec add(const Vec& a, const Vec& b) {
  Vec r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] + b[i];
  return r;
}

// One conformer layer's tables: half-step feed-forward, attention, convolution
// module, half-step feed-forward, each behind its norm, then the output norm.
struct Layer {
  Ffn ff1;
  const std::vector<float>*norm_attn_w, *norm_attn_b;
  Attn attn;
  const std::vector<float>*norm_conv_w, *norm_conv_b;
  Conv conv;
  Ffn ff2;
  const std::vector<float>*norm_out_w, *norm_out_b;
};

// The layer over a whole sequence of T rows, each seeing every other (or those
// `allowed`); pos holds the encodings of distances T - 1 down to -(T - 1).
// Gated rows from `valid` on are zeroed (negative: none).
inline Vec layer(const Vec& x, int D, int F, int H, int K, const Vec& pos, const Layer& l,
                 const std::vector<uint8_t>* allowed = nullptr, int valid = -1) {
  const int T = static_cast<int>(x.size()) / D;
  Vec x1 = feed_forward(x, D, F, l.ff1);
  Vec h = layer_norm(x1, D, *l.norm_attn_w, l.norm_attn_b);
  Vec x2 = add(x1, attention(h, T, pos, T - 1, -(T - 1), T - 1, D, H, l.attn, allowed));
  Vec hc = layer_norm(x2, D, *l.norm_conv_w, l.norm_conv_b);
  const int P = (K - 1) / 2;
  Vec x3 = add(x2, conv_module(hc, D, K, P, P, l.conv, {}, nullptr, valid));
  Vec x4 = feed_forward(x3, D, F, l.ff2);
  return layer_norm(x4, D, *l.norm_out_w, l.norm_out_b);
}

// 2-D convolution over C_in planes of H x W (x fastest), kernel
// [KW, KH, C_in, C_out] in ggml order, or depthwise when `depthwise`.
inline Vec conv2d(const Vec& in, int C_in, int Hh, int W, const std::vector<float>& k, const std::vector<float>* b,
                  int C_out, int KH, int KW, int stride, int pad_before, int pad_after, bool depthwise, int& H_out,
                  int& W_out) {
  H_out = (Hh + pad_before + pad_after - KH) / stride + 1;
  W_out = (W + pad_before + pad_after - KW) / stride + 1;
  Vec out(static_cast<size_t>(C_out) * H_out * W_out);
  for (int oc = 0; oc < C_out; ++oc)
    for (int oy = 0; oy < H_out; ++oy)
      for (int ox = 0; ox < W_out; ++ox) {
        double s = b ? (*b)[oc] : 0.0;
        for (int ic = depthwise ? oc : 0; ic < (depthwise ? oc + 1 : C_in); ++ic)
          for (int ky = 0; ky < KH; ++ky)
            for (int kx = 0; kx < KW; ++kx) {
              const int y = oy * stride + ky - pad_before, x = ox * stride + kx - pad_before;
              if (y < 0 || y >= Hh || x < 0 || x >= W) continue;
              const size_t ki = depthwise ? (static_cast<size_t>(oc) * KH + ky) * KW + kx
                                          : ((static_cast<size_t>(oc) * C_in + ic) * KH + ky) * KW + kx;
              s += k[ki] * in[(static_cast<size_t>(ic) * Hh + y) * W + x];
            }
        out[(static_cast<size_t>(oc) * H_out + oy) * W_out + ox] = s;
      }
  return out;
}

struct Front {
  const std::vector<float>*c0w, *c0b, *c2w, *c2b, *c3w, *c3b, *c5w, *c5b, *c6w, *c6b, *ow, *ob;
};

// A length after one stride-2 stage of the front.
inline int strided_length(int n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

// The subsampling front over mel [F rows of T frames] (time fastest):
// T' rows of D values. With `valid` mel frames (negative: all), the input
// past them and each stage's output past its running length are zeroed.
inline Vec front(const std::vector<float>& mel, int T, int F, int C, int D, const Front& w, bool causal,
                 int valid = -1) {
  const int before = causal ? 2 : 1, after = 1;
  Vec plane(static_cast<size_t>(T) * F);
  for (int t = 0; t < T; ++t)
    for (int f = 0; f < F; ++f)
      plane[static_cast<size_t>(t) * F + f] = valid >= 0 && t >= valid ? 0.0 : mel[static_cast<size_t>(f) * T + t];
  auto relu = [](Vec v) {
    for (double& x : v) x = std::max(0.0, x);
    return v;
  };
  // Planes are C x rows (time) x cols.
  int len = valid;
  auto cut = [&](Vec v, int rows, int cols) {
    if (valid < 0) return v;
    len = strided_length(len, causal);
    for (size_t c = 0; c < v.size() / (static_cast<size_t>(rows) * cols); ++c)
      for (int t = len; t < rows; ++t)
        for (int f = 0; f < cols; ++f) v[(c * rows + t) * cols + f] = 0.0;
    return v;
  };
  int H = T, W = F, Ho, Wo, h2, w2;
  Vec x = relu(conv2d(plane, 1, H, W, *w.c0w, w.c0b, C, 3, 3, 2, before, after, false, Ho, Wo));
  x = cut(std::move(x), Ho, Wo);
  x = conv2d(x, C, Ho, Wo, *w.c2w, w.c2b, C, 3, 3, 2, before, after, true, H, W);
  x = cut(relu(conv2d(x, C, H, W, *w.c3w, w.c3b, C, 1, 1, 1, 0, 0, false, h2, w2)), H, W);
  x = conv2d(x, C, H, W, *w.c5w, w.c5b, C, 3, 3, 2, before, after, true, Ho, Wo);
  x = cut(relu(conv2d(x, C, Ho, Wo, *w.c6w, w.c6b, C, 1, 1, 1, 0, 0, false, h2, w2)), Ho, Wo);
  Vec flat(static_cast<size_t>(Ho) * C * Wo);
  for (int t = 0; t < Ho; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < Wo; ++f)
        flat[(static_cast<size_t>(t) * C + c) * Wo + f] = x[(static_cast<size_t>(c) * Ho + t) * Wo + f];
  return linear(*w.ow, w.ob, C * Wo, D, flat);
}

}  // namespace transcribe::conformer::ref
