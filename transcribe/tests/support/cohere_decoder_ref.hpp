// A plain double-precision forward pass of the prompt decoder, for checking
// the graphs: embedding, pre-norm layers over a causal prompt and cached
// encoder frames, the head and its log-softmax.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/block_refs.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::cohere::test {

using Vec = std::vector<double>;

// Computes in double precision, straight from the stored weights, what a prompt decoder should
// output, so that tests can compare a graph's log-probabilities with it. Each family describes its
// tensor names and its activation here, and one pass serves them all. Token ids and encoder rows
// go in; every layer adds self-attention, cross-attention and feed-forward to the running rows,
// and the head turns each row into a log-softmax. Nothing is cached between calls, so each one
// recomputes the whole sequence from position 0.
struct RefNames {
  std::string layer, norm_self, norm_cross, norm_ff, out, ff_in, ff_out, final_norm, head_w, head_b;
  bool relu = true;
};

// Keeps a reference to the weight map, which must outlive the decoder, and reads widths it isn't
// given from the lengths of bias tensors. A missing tensor name throws from at().
class RefDecoder {
 public:
  RefDecoder(const whisper::test::WeightMap& w, RefNames n, int H, int heads) : w_(w), n_(std::move(n)), H_(H), nh_(heads) {}

  // Log-probabilities of every position of `ids` [n x V], over encoder rows enc [T x H].
  std::vector<Vec> run(const std::vector<int32_t>& ids, const std::vector<float>& enc, int T, int layers) const {
    const int n = static_cast<int>(ids.size());
    std::vector<Vec> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Vec e(static_cast<size_t>(H_));
      // Tables of ggml extents [H, V] store one token after another, so value c of a row is at id
      // * H + c. Positions count from 0, so `ids` can't be longer than the position table.
      for (int c = 0; c < H_; ++c) e[c] = at("dec.embed.token.weight", ids[i] * H_ + c) + at("dec.embed.pos_enc", i * H_ + c);
      x[i] = norm(e, "dec.embed.norm");
    }
    std::vector<Vec> encr(static_cast<size_t>(T));
    // The frames must already be H wide, that is, past any encoder projection.
    for (int t = 0; t < T; ++t) encr[t] = Vec(enc.begin() + t * H_, enc.begin() + (t + 1) * H_);
    for (int l = 0; l < layers; ++l) {
      const std::string p = n_.layer + std::to_string(l) + ".";
      std::vector<Vec> h(n), q(n), k(n), v(n);
      for (int i = 0; i < n; ++i) {
        h[i] = norm(x[i], p + n_.norm_self);
        q[i] = lin(p + "self_attn.q", h[i], H_);
        k[i] = lin(p + "self_attn.k", h[i], H_);
        v[i] = lin(p + "self_attn.v", h[i], H_);
      }
      // The i + 1 is the causal mask: position 2 attends to keys 0, 1 and 2 only. Queries, keys
      // and values were all taken from the rows before this loop changes them.
      for (int i = 0; i < n; ++i) x[i] = plus(x[i], lin(p + "self_attn." + n_.out, attend(q[i], k, v, i + 1), H_));
      std::vector<Vec> ck(T), cv(T);
      // Encoder frames go in without a norm, and their keys and values are computed once per layer
      // for all positions.
      for (int t = 0; t < T; ++t) ck[t] = lin(p + "cross_attn.k", encr[t], H_), cv[t] = lin(p + "cross_attn.v", encr[t], H_);
      for (int i = 0; i < n; ++i) {
        const Vec cq = lin(p + "cross_attn.q", norm(x[i], p + n_.norm_cross), H_);
        // All T frames are visible to each position, so there is no mask here.
        x[i] = plus(x[i], lin(p + "cross_attn." + n_.out, attend(cq, ck, cv, T), H_));
      }
      for (int i = 0; i < n; ++i) {
        // The inner width comes from the length of the first projection's bias, so the caller
        // needn't give it.
        Vec f = lin(p + n_.ff_in, norm(x[i], p + n_.norm_ff), size(p + n_.ff_in + ".bias"));
        // ReLU or SiLU: -1 becomes 0 with the first and about -0.27 with the second.
        for (double& z : f) z = n_.relu ? std::max(0.0, z) : z / (1.0 + std::exp(-z));
        x[i] = plus(x[i], lin(p + n_.ff_out, f, H_));
      }
    }
    std::vector<Vec> out(n);
    // The head needs a bias, since its length gives the vocabulary size; head_w may name the token
    // table when the head is tied to it.
    const int V = size(n_.head_b);
    for (int i = 0; i < n; ++i) {
      const Vec hn = norm(x[i], n_.final_norm);
      Vec logit(V);
      for (int o = 0; o < V; ++o) {
        double s = at(n_.head_b, o);
        for (int c = 0; c < H_; ++c) s += at(n_.head_w, o * H_ + c) * hn[c];
        logit[o] = s;
      }
      // Taking the maximum off first keeps exp from overflowing and z at 1 or more. Logits 1000
      // and 999 give z = 1.368, so the results are about -0.313 and -1.313.
      const double mx = *std::max_element(logit.begin(), logit.end());
      double z = 0;
      for (double v2 : logit) z += std::exp(v2 - mx);
      for (double& v2 : logit) v2 = v2 - mx - std::log(z);
      out[i] = logit;
    }
    return out;
  }

 private:
  double at(const std::string& name, int i) const { return w_.at(name).data[static_cast<size_t>(i)]; }
  int size(const std::string& name) const { return static_cast<int>(w_.at(name).data.size()); }
  Vec norm(const Vec& x, const std::string& p) const {
    return block_ref::layer_norm(x.data(), 1, x.size(), w_.at(p + ".weight").data.data(), w_.at(p + ".bias").data.data(),
                                 1e-5);
  }
  Vec lin(const std::string& p, const Vec& x, int out) const {
    return block_ref::linear(x.data(), 1, x.size(), w_.at(p + ".weight").data.data(), w_.at(p + ".bias").data.data(), out);
  }
  // Takes `a` by value and returns the changed copy; `b` must be at least as long.
  static Vec plus(Vec a, const Vec& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  }
  // Scaled dot-product attention over the first n_keys rows, without the output projection. Heads
  // are consecutive slices: with H 16 and 2 heads, head 1 uses values 8 to 15. n_keys must be at
  // least 1, because the maximum of an empty list can't be read.
  Vec attend(const Vec& q, const std::vector<Vec>& k, const std::vector<Vec>& v, int n_keys) const {
    const int hd = H_ / nh_;
    Vec out(H_, 0.0);
    for (int h = 0; h < nh_; ++h) {
      std::vector<double> s(n_keys);
      for (int j = 0; j < n_keys; ++j) {
        double d = 0;
        for (int c = 0; c < hd; ++c) d += q[h * hd + c] * k[j][h * hd + c];
        s[j] = d / std::sqrt(static_cast<double>(hd));
      }
      const double mx = *std::max_element(s.begin(), s.end());
      double z = 0;
      // Replaces each score by its exponential while summing, so s[j] / z below is the softmax
      // weight.
      for (double& e : s) z += (e = std::exp(e - mx));
      for (int j = 0; j < n_keys; ++j)
        for (int c = 0; c < hd; ++c) out[h * hd + c] += s[j] / z * v[j][h * hd + c];
    }
    return out;
  }
  const whisper::test::WeightMap& w_;
  RefNames n_;
  int H_, nh_;
};

}  // namespace transcribe::cohere::test
