// The plain FastConformer encoder of a tiny encoder-decoder test model (biases
// everywhere, batch norm from its statistics), then an optional projection:
// what the encoder graph of every family on this block must compute.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "blocks/fastconformer/encoder.hpp"
#include "support/conformer_ref.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::conformer_encdec::test {

// mel: 128 rows of T frames; `s` gives the encoder's D, C, F, K, Hd and layers.
// Returns frame-major [T' x width out].
template <class Spec>
conformer::ref::Vec reference_encoder(const whisper::test::WeightMap& w, const Spec& s, const std::vector<float>& mel,
                                      int T, const char* proj) {
  namespace ref = conformer::ref;
  // Hands out pointers into `w`'s own storage, so the tables built below copy no weights.
  auto at = [&](const std::string& n) { return &w.at(n).data; };
  const ref::Front f{at("enc.pre_encode.conv.0.weight"), at("enc.pre_encode.conv.0.bias"),
                     at("enc.pre_encode.conv.2.weight"), at("enc.pre_encode.conv.2.bias"),
                     at("enc.pre_encode.conv.3.weight"), at("enc.pre_encode.conv.3.bias"),
                     at("enc.pre_encode.conv.5.weight"), at("enc.pre_encode.conv.5.bias"),
                     at("enc.pre_encode.conv.6.weight"), at("enc.pre_encode.conv.6.bias"),
                     at("enc.pre_encode.out.weight"),    at("enc.pre_encode.out.bias")};
  const int D = s.D;
  // With causal off, each of the three stride-2 stages turns n rows into (n - 1) / 2 + 1: T = 16
  // gives 8, 4, then 2. The 128 mel bins shrink to 16 columns the same way, so the `out` weight
  // takes C * 16 inputs.
  ref::Vec x = ref::front(mel, T, 128, s.C, D, f, false);
  const int Tq = static_cast<int>(x.size()) / D;
  std::vector<float> pos_f, inv;
  // ref::layer looks up distance d at row Tq - 1 - d, so the rows must run from Tq - 1 down to
  // -(Tq - 1). For Tq = 3 that is 5 rows, with distance 0 at row 2.
  fastconformer::fill_positions(pos_f, inv, D, 2 * Tq - 1, Tq - 1);
  const ref::Vec pos = ref::to_d(pos_f);
  std::vector<std::vector<float>> folded;
  // Two vectors per layer; the room is taken up front so that growth never moves the ones a Conv
  // points to.
  folded.reserve(2 * static_cast<size_t>(s.layers));
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto ffn = [&](const std::string& k) {
      return ref::Ffn{at(p + "norm_" + k + ".weight"), at(p + "norm_" + k + ".bias"), at(p + k + ".linear1.weight"),
                      at(p + k + ".linear1.bias"),     at(p + k + ".linear2.weight"), at(p + k + ".linear2.bias")};
    };
    const ref::Attn a{at(p + "attn.linear_q.weight"), at(p + "attn.linear_q.bias"), at(p + "attn.linear_k.weight"),
                      at(p + "attn.linear_k.bias"),   at(p + "attn.linear_v.weight"), at(p + "attn.linear_v.bias"),
                      at(p + "attn.linear_out.weight"), at(p + "attn.linear_out.bias"),
                      at(p + "attn.linear_pos.weight"), at(p + "attn.pos_bias_u"), at(p + "attn.pos_bias_v")};
    std::vector<float> sc(D), sh(D);
    for (int d = 0; d < D; ++d) {
      // Folds (x - mean) / sqrt(var + eps) * weight + bias into x * sc + sh. With weight 2, bias
      // 1, mean 3 and var 4, sc is about 1 and sh about -2, so 5 maps to 3 either way. The epsilon
      // keeps a zero variance finite.
      sc[d] = (*at(p + "conv.bn.weight"))[d] / std::sqrt((*at(p + "conv.bn.running_var"))[d] + 1e-5f);
      sh[d] = (*at(p + "conv.bn.bias"))[d] - (*at(p + "conv.bn.running_mean"))[d] * sc[d];
    }
    folded.push_back(sc);
    folded.push_back(sh);
    // A non-null scale makes conv_module take the batch norm branch, so the null layer norm
    // pointers are never read.
    const ref::Conv c{at(p + "conv.pointwise1.weight"), at(p + "conv.pointwise1.bias"), at(p + "conv.depthwise.weight"),
                      at(p + "conv.depthwise.bias"),    at(p + "conv.pointwise2.weight"), at(p + "conv.pointwise2.bias"),
                      &folded[folded.size() - 2],       &folded.back(), nullptr, nullptr};
    // K must be odd: the layer pads (K - 1) / 2 rows on each side, which keeps the row count equal
    // for the residual add.
    x = ref::layer(x, D, s.F, s.Hd, s.K, pos,
                   {ffn("ff1"), at(p + "norm_attn.weight"), at(p + "norm_attn.bias"), a, at(p + "norm_conv.weight"),
                    at(p + "norm_conv.bias"), c, ffn("ff2"), at(p + "norm_out.weight"), at(p + "norm_out.bias")});
  }
  if (proj == nullptr) return x;
  const std::string pw = std::string(proj) + ".weight", pb = std::string(proj) + ".bias";
  // The output width comes from the bias length, so the projection needs a bias.
  const int H = static_cast<int>(w.at(pb).data.size());
  ref::Vec y;
  for (int t = 0; t < Tq; ++t) {
    const ref::Vec row(x.begin() + t * D, x.begin() + (t + 1) * D);
    const ref::Vec o = ref::linear(*at(pw), at(pb), D, H, row);
    y.insert(y.end(), o.begin(), o.end());
  }
  return y;
}

}  // namespace transcribe::conformer_encdec::test
