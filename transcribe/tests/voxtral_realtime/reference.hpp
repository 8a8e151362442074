// A plain double-precision forward pass of the tiny real-time model, read
// straight from the weights the test wrote: stem, encoder, projector, time
// conditioning and decoder.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/block_refs.hpp"
#include "support/voxtral_realtime_tiny.hpp"

namespace transcribe::voxtral_realtime::test {

using Vec = std::vector<double>;
using Rows = std::vector<Vec>;

// Recomputes the tiny model in plain loops over doubles, so that results can be compared with an
// independent calculation. Mel rows go through stem() and encode() to become audio rows, which
// decode() adds to the token embeddings before it returns logits for every position. The delay
// enters through ada_scale(), which decode() calls once per layer. All weights are looked up by
// name in the caller's map, and nothing is cached between calls.
class Reference {
 public:
  explicit Reference(const WeightMap& w) : w_(w) {}

  // Frame-major mel rows (M each) to stem rows (D each).
  Rows stem(const Rows& mel) const {
    // Two zero rows in front let a kernel of 3 see only present and past frames and keep the row
    // count: 8 mel rows become 10, and 10 give 8.
    Rows x(2, Vec(M, 0.0));
    x.insert(x.end(), mel.begin(), mel.end());
    Rows h = conv(x, "enc.conv.0", M, 1);
    // At stride 2 one zero row is enough: 8 rows become 9, and starts 0, 2, 4 and 6 give 4 rows.
    // The row goes in after the first convolution, so it is plain zero and not that layer's
    // response to silence.
    h.insert(h.begin(), Vec(D, 0.0));
    return conv(h, "enc.conv.1", D, 2);
  }

  // Stem rows to projected audio rows (Hd each).
  Rows encode(Rows x) const {
    const size_t T = x.size();
    const std::string p = "enc.blocks.0.";
    // Queries, keys and values of every row are computed before the second loop, because that loop
    // overwrites x[t] and later rows still need the keys and values of the unchanged input.
    Rows q(T), k(T), v(T);
    for (size_t t = 0; t < T; ++t) {
      const Vec h = rms(x[t], p + "norm_attn.weight");
      q[t] = lin(p + "attn.q.weight", h, p + "attn.q.bias");
      k[t] = lin(p + "attn.k.weight", h);
      v[t] = lin(p + "attn.v.weight", h, p + "attn.v.bias");
      for (int hh = 0; hh < He; ++hh) {
        rotate(q[t], hh * hde, hde, static_cast<int>(t), 10000.0);
        rotate(k[t], hh * hde, hde, static_cast<int>(t), 10000.0);
      }
    }
    for (size_t t = 0; t < T; ++t) {
      // A row sees itself and at most W - 1 rows before it. With W = 4, row 5 starts at 2 and
      // reads 2 to 5. The comparison comes first because the subtraction is unsigned and would
      // wrap for early rows.
      const size_t from = t + 1 >= static_cast<size_t>(W) ? t + 1 - W : 0;
      const Vec a = attend(q[t], k, v, from, t + 1, He, He, hde);
      x[t] = plus(x[t], lin(p + "attn.out.weight", a, p + "attn.out.bias"));
      const Vec h = rms(x[t], p + "norm_ffn.weight");
      const Vec g = lin(p + "ffn.gate.weight", h), u = lin(p + "ffn.up.weight", h);
      Vec f(g.size());
      // The gate goes through SiLU, g times sigmoid(g), and then scales the other branch element
      // by element.
      for (size_t i = 0; i < g.size(); ++i) f[i] = g[i] / (1 + std::exp(-g[i])) * u[i];
      x[t] = plus(x[t], lin(p + "ffn.down.weight", f, p + "ffn.down.bias"));
    }
    Rows out;
    // Only full groups of ds rows are projected: 7 rows with ds = 2 give 3 audio rows and the last
    // row is dropped. Each row is normalized on its own before joining, since a norm over the
    // joined row would mix their magnitudes.
    for (size_t n = 0; n + 1 <= T / ds; ++n) {
      Vec row;
      for (int j = 0; j < ds; ++j) {
        const Vec e = rms(x[n * ds + static_cast<size_t>(j)], "enc.final_norm.weight");
        row.insert(row.end(), e.begin(), e.end());
      }
      Vec h = lin("proj.linear_1.weight", row);
      for (double& z : h) z = gelu(z);
      out.push_back(lin("proj.linear_2.weight", h));
    }
    return out;
  }

  // Layer l's feed-forward norm weight scaled for `delay`.
  Vec ada_scale(int l, int delay) const {
    // The first half holds cosines and the second half sines. Swapping them would feed the wrong
    // columns of ada.linear_1. Delay 0 gives ones and then zeros, so it still yields a scale of
    // its own.
    Vec e(Hd, 0.0);
    const Weight& f = w_.at("dec.time_embed.inv_freq");
    for (int i = 0; i < Hd / 2; ++i) {
      const double a = static_cast<double>(f.data[static_cast<size_t>(i)]) * delay;
      e[static_cast<size_t>(i)] = std::cos(a);
      e[static_cast<size_t>(Hd / 2 + i)] = std::sin(a);
    }
    const std::string d = "dec.blocks." + std::to_string(l) + ".";
    Vec h = lin(d + "ada.linear_1.weight", e);
    for (double& z : h) z = gelu(z);
    const Vec s = lin(d + "ada.linear_2.weight", h);
    Vec out(Hd);
    // The 1 + s form means that s = 0 leaves the stored norm weight unchanged. That weight is
    // already included here, so the caller must not apply it again.
    for (int j = 0; j < Hd; ++j) out[static_cast<size_t>(j)] = (1 + s[static_cast<size_t>(j)]) * at(d + "norm_ffn.weight", j);
    return out;
  }

  // Logits [V] of every position of ids, audio rows added, causal attention.
  Rows decode(const std::vector<int32_t>& ids, const Rows& audio, int delay) const {
    const size_t T = ids.size();
    Rows x(T);
    for (size_t t = 0; t < T; ++t) {
      x[t] = Vec(Hd);
      // Token and audio embeddings are summed position by position, so audio needs at least as
      // many rows as there are ids.
      for (int c = 0; c < Hd; ++c) x[t][static_cast<size_t>(c)] = at("dec.token_embd.weight", ids[t] * Hd + c) + audio[t][static_cast<size_t>(c)];
    }
    for (int l = 0; l < L; ++l) {
      const std::string d = "dec.blocks." + std::to_string(l) + ".";
      Rows q(T), k(T), v(T);
      for (size_t t = 0; t < T; ++t) {
        const Vec h = rms(x[t], d + "norm_attn.weight");
        q[t] = lin(d + "attn.q.weight", h);
        k[t] = lin(d + "attn.k.weight", h);
        v[t] = lin(d + "attn.v.weight", h);
        for (int hh = 0; hh < Hq; ++hh) rotate(q[t], hh * hd, hd, static_cast<int>(t), 1000000.0);
        // One rotation at offset 0 covers a key row that holds a single key/value head, while the
        // queries above are rotated head by head.
        rotate(k[t], 0, hd, static_cast<int>(t), 1000000.0);
      }
      const Vec scale = ada_scale(l, delay);
      for (size_t t = 0; t < T; ++t) {
        // Attention starts at key 0 for every position. No decoder window is modelled, so
        // agreement with a windowed decoder holds only while the sequence fits in its window.
        x[t] = plus(x[t], lin(d + "attn.o.weight", attend(q[t], k, v, 0, t + 1, Hq, Hkv, hd)));
        // The empty name skips the norm weight, because scale already contains it.
        Vec h = rms(x[t], "");
        for (int c = 0; c < Hd; ++c) h[static_cast<size_t>(c)] *= scale[static_cast<size_t>(c)];
        const Vec g = lin(d + "ffn.gate.weight", h), u = lin(d + "ffn.up.weight", h);
        Vec f(g.size());
        for (size_t i = 0; i < g.size(); ++i) f[i] = g[i] / (1 + std::exp(-g[i])) * u[i];
        x[t] = plus(x[t], lin(d + "ffn.down.weight", f));
      }
    }
    Rows logits(T, Vec(V, 0.0));
    for (size_t t = 0; t < T; ++t) {
      const Vec y = rms(x[t], "dec.output_norm.weight");
      // The output head is the token embedding table itself, matching the loader's demand for a
      // tied lm_head.
      for (int o = 0; o < V; ++o)
        for (int c = 0; c < Hd; ++c) logits[t][static_cast<size_t>(o)] += at("dec.token_embd.weight", o * Hd + c) * y[static_cast<size_t>(c)];
    }
    return logits;
  }

 private:
  // A missing tensor name throws from the map's at(); the element index is not checked.
  double at(const std::string& n, int i) const { return w_.at(n).data[static_cast<size_t>(i)]; }
  static double gelu(double z) { return block_ref::gelu(z); }
  static Vec plus(Vec a, const Vec& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  }
  // W x (+ b) for a ggml [in, out] weight.
  Vec lin(const std::string& n, const Vec& x, const std::string& b = "") const {
    // In ggml order ne[0] is the input width and ne[1] the output width. An empty bias name
    // becomes a null pointer, meaning no bias.
    const Weight& w = w_.at(n);
    return block_ref::linear(x.data(), 1, w.ne[0], w.data.data(), b.empty() ? nullptr : w_.at(b).data.data(), w.ne[1]);
  }
  Vec rms(const Vec& x, const std::string& n) const {
    double ss = 0;
    for (double v : x) ss += v * v;
    // The epsilon sits inside the root, so an all-zero row gives zeros and no division by zero.
    // For {3, 4} the mean square is 12.5 and the result, before weights, is about {0.85, 1.13}.
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + 1e-5);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * (n.empty() ? 1.0 : at(n, static_cast<int>(i)));
    return y;
  }
  static void rotate(Vec& x, int off, int width, int pos, double theta) {
    for (int i = 0; i < width / 2; ++i) {
      const double a = pos * std::pow(theta, -2.0 * i / width);
      // Element i pairs with i + width / 2, not with its neighbour. Both values are read before
      // either is written, since the second formula needs the old x0.
      const double x0 = x[static_cast<size_t>(off + i)], x1 = x[static_cast<size_t>(off + i + width / 2)];
      x[static_cast<size_t>(off + i)] = x0 * std::cos(a) - x1 * std::sin(a);
      x[static_cast<size_t>(off + i + width / 2)] = x0 * std::sin(a) + x1 * std::cos(a);
    }
  }
  // Causal cross-correlation with kernel 3 over rows x (C_in each) at `stride`, bias, GELU.
  Rows conv(const Rows& x, const std::string& p, int cin, int stride) const {
    Rows out;
    // Fewer than 3 rows give no output. The sum form of the test avoids an unsigned underflow on
    // short input.
    for (size_t t = 0; t + 3 <= x.size(); t += static_cast<size_t>(stride)) {
      Vec y(D);
      for (int o = 0; o < D; ++o) {
        double s = at(p + ".bias", o);
        for (int c = 0; c < cin; ++c)
          for (int kk = 0; kk < 3; ++kk) s += at(p + ".weight", (o * cin + c) * 3 + kk) * x[t + static_cast<size_t>(kk)][static_cast<size_t>(c)];
        y[static_cast<size_t>(o)] = gelu(s);
      }
      out.push_back(y);
    }
    return out;
  }
  // Query heads share key/value heads in groups; keys [from, to).
  static Vec attend(const Vec& q, const Rows& k, const Rows& v, size_t from, size_t to, int nq, int nkv, int width) {
    Vec out(static_cast<size_t>(nq * width), 0.0);
    for (int h = 0; h < nq; ++h) {
      // With 4 query heads and 2 key/value heads, heads 0 and 1 use group 0, and heads 2 and 3 use
      // group 1. nq must be a multiple of nkv; equal counts give ordinary multi-head attention.
      const int g = h / (nq / nkv);
      std::vector<double> s;
      for (size_t j = from; j < to; ++j) {
        double dot = 0;
        for (int c = 0; c < width; ++c) dot += q[static_cast<size_t>(h * width + c)] * k[j][static_cast<size_t>(g * width + c)];
        s.push_back(dot / std::sqrt(static_cast<double>(width)));
      }
      // Subtracting the maximum makes the largest exponential 1, so the softmax cannot overflow.
      // The range must hold at least one key, or there is no maximum to read.
      const double mx = *std::max_element(s.begin(), s.end());
      double z = 0;
      for (double& e : s) z += (e = std::exp(e - mx));
      for (size_t j = from; j < to; ++j)
        for (int c = 0; c < width; ++c)
          out[static_cast<size_t>(h * width + c)] += s[j - from] / z * v[j][static_cast<size_t>(g * width + c)];
    }
    return out;
  }
  // Held by reference: the map must outlive this object, and later edits to it show up in the next
  // call.
  const WeightMap& w_;
};

}  // namespace transcribe::voxtral_realtime::test
