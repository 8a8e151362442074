// One seeded conformer layer in a Bank, and its reference pass.
#pragma once

#include <string>

#include "support/conformer_ref.hpp"
#include "support/parakeet_harness.hpp"

namespace transcribe::conformer::test {

// Builds the tensors of one small conformer layer in a Bank and computes the same block again
// through the plain functions in ref, which lets a test compare the two. make_layer names the
// tensors with a prefix, and RefLayer finds them again by the same names, so the Bank, the prefix
// and the spec must match on both sides. Tensors that a spec can leave out are looked up with get,
// which hands the reference a pointer instead of an element.
struct LayerSpec {
  int D = 16, H = 2, F = 32, K = 5;
  bool layer_norm_conv = false;
  bool bias = true;
  ggml_type matrix = GGML_TYPE_F32;
};

inline LayerWeights make_layer(Bank& b, const std::string& p, const LayerSpec& s) {
  const int64_t D = s.D, F = s.F, H = s.H, K = s.K;
  LayerWeights w;
  auto norm = [&](const char* n, ggml_tensor*& wt, ggml_tensor*& bt) {
    wt = b.add(p + n + ".w", {D}, 0.2, 1.0);
    bt = b.add(p + n + ".b", {D}, 0.1);
  };
  // Without biases the layer field stays null and no tensor enters the Bank under that name.
  auto bias = [&](const char* n, int64_t len, double scale) {
    return s.bias ? b.add(p + n, {len}, scale) : nullptr;
  };
  norm("norm_ff1", w.norm_ff1_w, w.norm_ff1_b);
  // ggml puts the row length first: {D, F} takes 16 values in and gives 32 with the default spec.
  // A block-quantised s.matrix needs D and F to be multiples of its block length; convolution
  // weights, norms and biases don't take that type.
  w.ff1_w1 = b.add(p + "ff1_w1", {D, F}, 0.3, 0, s.matrix);
  w.ff1_b1 = bias("ff1_b1", F, 0.1);
  w.ff1_w2 = b.add(p + "ff1_w2", {F, D}, 0.2, 0, s.matrix);
  w.ff1_b2 = bias("ff1_b2", D, 0.1);
  norm("norm_att", w.norm_att_w, w.norm_att_b);
  w.wq = b.add(p + "wq", {D, D}, 0.3, 0, s.matrix);
  w.bq = bias("bq", D, 0.1);
  w.wk = b.add(p + "wk", {D, D}, 0.3, 0, s.matrix);
  w.bk = bias("bk", D, 0.1);
  w.wv = b.add(p + "wv", {D, D}, 0.3, 0, s.matrix);
  w.bv = bias("bv", D, 0.1);
  w.wo = b.add(p + "wo", {D, D}, 0.3, 0, s.matrix);
  w.bo = bias("bo", D, 0.1);
  w.linear_pos = b.add(p + "linear_pos", {D, D}, 0.3, 0, s.matrix);
  // One row of D / H values for each head, 16 / 2 = 8 by default. H must divide D, or the integer
  // division drops the rest.
  w.pos_bias_u = b.add(p + "pos_bias_u", {D / H, H}, 0.2);
  w.pos_bias_v = b.add(p + "pos_bias_v", {D / H, H}, 0.2);
  norm("norm_conv", w.norm_conv_w, w.norm_conv_b);
  w.pw1_w = b.add(p + "pw1_w", {1, D, 2 * D}, 0.3);
  w.pw1_b = bias("pw1_b", 2 * D, 0.1);
  w.dw_w = b.add(p + "dw_w", {K, 1, D}, 0.4);
  w.dw_b = bias("dw_b", D, 0.1);
  w.pw2_w = b.add(p + "pw2_w", {1, D, D}, 0.3);
  w.pw2_b = bias("pw2_b", D, 0.1);
  // A layer gets one of the two norm pairs. conv() asks for both, and the absent pair is the sign
  // of which kind this layer has.
  if (s.layer_norm_conv) {
    norm("conv_ln", w.conv_ln_w, w.conv_ln_b);
  } else {
    w.bn_scale = b.add(p + "bn_scale", {D}, 0.3, 1.0);
    w.bn_shift = b.add(p + "bn_shift", {D}, 0.1);
  }
  norm("norm_ff2", w.norm_ff2_w, w.norm_ff2_b);
  w.ff2_w1 = b.add(p + "ff2_w1", {D, F}, 0.3, 0, s.matrix);
  w.ff2_b1 = bias("ff2_b1", F, 0.1);
  w.ff2_w2 = b.add(p + "ff2_w2", {F, D}, 0.2, 0, s.matrix);
  w.ff2_b2 = bias("ff2_b2", D, 0.1);
  norm("norm_out", w.norm_out_w, w.norm_out_b);
  return w;
}

// The reference of one block over kv rows (cache rows first, then the T_q
// new frames); see ref::attention for top/lo/hi. `conv_front` holds the
// pad_l rows before the new frames' gated input (zeros when empty).
struct RefLayer {
  // Held by reference, so the Bank must outlive this object.
  const Bank& b;
  std::string p;
  LayerSpec s;

  ref::Ffn ffn(const char* n) const {
    const std::string k = n;
    return {&b[p + "norm_" + k + ".w"], &b[p + "norm_" + k + ".b"], &b[p + k + "_w1"], b.get(p + k + "_b1"),
            &b[p + k + "_w2"],          b.get(p + k + "_b2")};
  }
  ref::Attn attn() const {
    return {&b[p + "wq"], b.get(p + "bq"), &b[p + "wk"], b.get(p + "bk"), &b[p + "wv"], b.get(p + "bv"),
            &b[p + "wo"], b.get(p + "bo"), &b[p + "linear_pos"], &b[p + "pos_bias_u"], &b[p + "pos_bias_v"]};
  }
  ref::Conv conv() const {
    return {&b[p + "pw1_w"], b.get(p + "pw1_b"),    &b[p + "dw_w"],       b.get(p + "dw_b"),
            &b[p + "pw2_w"], b.get(p + "pw2_b"),    b.get(p + "bn_scale"), b.get(p + "bn_shift"),
            b.get(p + "conv_ln.w"), b.get(p + "conv_ln.b")};
  }
  // The normalised attention input of x (what a channel cache holds).
  ref::Vec att_input(const ref::Vec& x) const {
    return ref::layer_norm(ref::feed_forward(x, s.D, s.F, ffn("ff1")), s.D, b[p + "norm_att.w"],
                           b.get(p + "norm_att.b"));
  }
  ref::Vec forward(const ref::Vec& x, const ref::Vec& cache, const ref::Vec& pos, int top, int lo, int hi,
                   int pad_l, int pad_r, const ref::Vec& conv_front = {},
                   ref::Vec* gated = nullptr) const {
    const int D = s.D;
    ref::Vec x1 = ref::feed_forward(x, D, s.F, ffn("ff1"));
    ref::Vec h = ref::layer_norm(x1, D, b[p + "norm_att.w"], b.get(p + "norm_att.b"));
    // Keys and values cover the cache and the new rows: with D = 16, a cache of 32 values and an x
    // of 64 give 6 rows, the last T = 4 being new. The cache must hold att_input rows, since h is
    // normalised the same way.
    ref::Vec kv = cache;
    kv.insert(kv.end(), h.begin(), h.end());
    const int T = static_cast<int>(x.size()) / D;
    ref::Vec x2 = ref::add(x1, ref::attention(kv, T, pos, top, lo, hi, D, s.H, attn()));
    ref::Vec hc = ref::layer_norm(x2, D, b[p + "norm_conv.w"], b.get(p + "norm_conv.b"));
    // The residual is x2, not its normalised form hc.
    ref::Vec x3 = ref::add(x2, ref::conv_module(hc, D, s.K, pad_l, pad_r, conv(), conv_front, gated));
    ref::Vec x4 = ref::feed_forward(x3, D, s.F, ffn("ff2"));
    return ref::layer_norm(x4, D, b[p + "norm_out.w"], b.get(p + "norm_out.b"));
  }
};

}  // namespace transcribe::conformer::test
