// Tiny Granite Speech NAR models written with ggml's GGUF writer, and plain
// double-precision passes through their encoder, projector and decoder.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/causal_lm_ref.hpp"
#include "support/gigaam_tiny.hpp"

namespace transcribe::granite_nar::test {

using cohere::test::put;
using gigaam::test::at;
using gigaam::test::layer_norm;
using gigaam::test::linear;
using gigaam::test::silu;
using gigaam::test::Vec;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// These sizes drive the weights, the keys and the plain passes alike. Some must fit together: P
// divides by p_heads, B divides by D, and max_pos is at least C - 1 so that each offset inside a
// block has a row in the relative position table.
struct Spec {
  int M = 4, H = 8, heads = 2, hd = 4, O = 5, bpe = 7, pool = 2, ffm = 2, K = 3, exp = 2, max_pos = 4, C = 4, L = 3;
  // Positive entries count blocks from 1 and negative ones count back from the end. With L = 3, 2
  // selects the second block's output and -1 the third's.
  std::vector<int32_t> layer_indices{2, -1};
  int P = 8, ratio = 2, p_heads = 2, p_layers = 1, B = 4, D = 2;
  int Hd = 8, I = 16, n_heads = 2, n_kv = 1, dhd = 4, Ld = 1, max_ctx = 64;
  float emb_mult = 2.0f, logits_scaling = 4.0f, attn_mult = 0.3f, res_mult = 0.5f;
  // Must equal vocab().size(), since it sizes the embedding rows and the vocab_size key.
  int V() const { return 12; }
};
// The position of "</s>" in vocab(), which set_keys writes both as the text model's eos_id and as
// the tokenizer's.
constexpr int32_t kEos = 1;

inline std::vector<std::string> vocab() {
  return {"<s>", "</s>", "\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c", "d", "e", "f", "g", "h", "i", "j"};
}

inline WeightMap make_weights(const Spec& s, uint32_t seed = 71) {
  WeightMap m;
  Lcg rng{seed};
  const int64_t H = s.H, F = H * s.ffm, A = s.heads * s.hd, I = H * s.exp;
  put(m, rng, "enc.input_linear.weight", {2 * s.M, H}, 0.4);
  put(m, rng, "enc.input_linear.bias", {H}, 0.1);
  put(m, rng, "enc.ctc_proj.weight", {H, s.O}, 0.5);
  put(m, rng, "enc.ctc_proj.bias", {s.O}, 0.2);
  put(m, rng, "enc.ctc_bypass.weight", {s.O, H}, 0.5);
  put(m, rng, "enc.ctc_bypass.bias", {H}, 0.1);
  // With bpe at 0 neither tensor is written and ref_encoder leaves its bpe result empty, though
  // set_keys still writes the dimension as 0.
  if (s.bpe > 0) {
    put(m, rng, "enc.ctc_bpe.weight", {H, s.bpe}, 0.5);
    put(m, rng, "enc.ctc_bpe.bias", {s.bpe}, 0.2);
  }
  for (int l = 0; l < s.L; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
      put(m, rng, p + n + ".weight", {H}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {H}, 0.1);
    }
    for (const char* n : {"ff1", "ff2"}) {
      put(m, rng, p + n + "_up.weight", {H, F}, 0.3);
      put(m, rng, p + n + "_up.bias", {F}, 0.1);
      put(m, rng, p + n + "_down.weight", {F, H}, 0.2);
      put(m, rng, p + n + "_down.bias", {H}, 0.1);
    }
    put(m, rng, p + "attn_q.weight", {H, A}, 0.4);
    // Keys and values share one matrix: the first A outputs are the keys and the next A the
    // values. Neither this nor attn_q has a bias.
    put(m, rng, p + "attn_kv.weight", {H, 2 * A}, 0.4);
    put(m, rng, p + "attn_out.weight", {A, H}, 0.3);
    put(m, rng, p + "attn_out.bias", {H}, 0.1);
    // One row for each offset from -max_pos to max_pos, 9 by default, with offset 0 in row 4.
    put(m, rng, p + "attn_rel_pos_emb.weight", {s.hd, 2 * s.max_pos + 1}, 0.4);
    put(m, rng, p + "conv_pointwise1.weight", {1, H, 2 * I}, 0.3);
    put(m, rng, p + "conv_pointwise1.bias", {2 * I}, 0.1);
    put(m, rng, p + "conv_depthwise.weight", {s.K, 1, I}, 0.4);
    // The batch norm is stored unfolded, with its running mean and variance. ref_encoder combines
    // the four into one scale and shift per channel.
    put(m, rng, p + "conv_bn.weight", {I}, 0.2, 1.0);
    put(m, rng, p + "conv_bn.bias", {I}, 0.1);
    put(m, rng, p + "conv_bn.running_mean", {I}, 0.1);
    put(m, rng, p + "conv_bn.running_var", {I}, 0.2, 1.0);
    put(m, rng, p + "conv_pointwise2.weight", {1, I, H}, 0.3);
    put(m, rng, p + "conv_pointwise2.bias", {H}, 0.1);
  }
  const int64_t P = s.P, Ne = static_cast<int64_t>(s.layer_indices.size());
  // The chosen layers are laid side by side, so the input is H values for each entry of
  // layer_indices: 8 * 2 = 16.
  put(m, rng, "prj.layer_projector.weight", {H * Ne, P}, 0.4);
  put(m, rng, "prj.layer_projector.bias", {P}, 0.1);
  put(m, rng, "prj.out_norm.weight", {P}, 0.1, 1.0);
  put(m, rng, "prj.out_norm.bias", {P}, 0.1);
  put(m, rng, "prj.out_linear.weight", {P, s.Hd}, 0.4);
  put(m, rng, "prj.out_linear.bias", {s.Hd}, 0.1);
  // Each window of B encoder rows yields B / D output rows, and each of those has a learned query:
  // 4 / 2 = 2. The window positions below have one row for each of the B inputs.
  put(m, rng, "prj.query", {P, s.B / s.D, 1}, 0.5);
  put(m, rng, "prj.window_positions", {P, s.B, 1}, 0.5);
  for (int j = 0; j < Ne; ++j) {
    put(m, rng, "prj.layer_norms." + std::to_string(j) + ".weight", {H}, 0.1, 1.0);
    put(m, rng, "prj.layer_norms." + std::to_string(j) + ".bias", {H}, 0.1);
  }
  for (int l = 0; l < s.p_layers; ++l) {
    const std::string p = "prj.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_attn", "norm_ffn"}) {
      put(m, rng, p + n + ".weight", {P}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {P}, 0.1);
    }
    for (const char* a : {"q", "k", "v", "o"}) {
      put(m, rng, p + "cross_attn_" + a + ".weight", {P, P}, 0.4);
      put(m, rng, p + "cross_attn_" + a + ".bias", {P}, 0.1);
    }
    put(m, rng, p + "ffn_fc1.weight", {P, P * s.ratio}, 0.3);
    put(m, rng, p + "ffn_fc1.bias", {P * s.ratio}, 0.1);
    put(m, rng, p + "ffn_fc2.weight", {P * s.ratio, P}, 0.3);
    put(m, rng, p + "ffn_fc2.bias", {P}, 0.1);
  }
  // Keys and values have n_kv heads against n_heads for the queries, so they are narrower here, 4
  // columns against 8, and one key-value head serves both query heads.
  const int64_t Hd = s.Hd, Aq = s.n_heads * s.dhd, Akv = s.n_kv * s.dhd;
  // No separate output matrix is written, so this table is also what turns decoder states into
  // logits. echoing relies on that.
  put(m, rng, "dec.token_embd.weight", {Hd, s.V()}, 0.5);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    put(m, rng, p + "norm_attn.weight", {Hd}, 0.1, 1.0);
    put(m, rng, p + "norm_ffn.weight", {Hd}, 0.1, 1.0);
    put(m, rng, p + "attn.q.weight", {Hd, Aq}, 0.4);
    put(m, rng, p + "attn.k.weight", {Hd, Akv}, 0.4);
    put(m, rng, p + "attn.v.weight", {Hd, Akv}, 0.4);
    put(m, rng, p + "attn.o.weight", {Aq, Hd}, 0.4);
    put(m, rng, p + "ffn.gate.weight", {Hd, s.I}, 0.3);
    put(m, rng, p + "ffn.up.weight", {Hd, s.I}, 0.3);
    put(m, rng, p + "ffn.down.weight", {s.I, Hd}, 0.3);
  }
  put(m, rng, "dec.output_norm.weight", {Hd}, 0.1, 1.0);
  return m;
}

// A decoder whose layers add nothing and whose token rows are one-hot
// returns every slot's own id; the BPE bias makes the hypothesis class 3 (id 2).
inline WeightMap echoing(const Spec& s) {
  WeightMap w = make_weights(s, 89);
  std::fill(w["enc.ctc_bpe.bias"].data.begin(), w["enc.ctc_bpe.bias"].data.end(), 0.0f);
  // The bias is large enough to outweigh what the small random weights add, so class 3 wins in
  // each frame. Class 0 is the blank, which shifts token ids up by one: class 3 is id 2.
  w["enc.ctc_bpe.bias"].data[3] = 60.0f;
  // These are the last projections of the two residual branches. At zero each branch adds nothing,
  // so a row leaves the layers as it entered, whatever the other weights hold.
  for (auto& [name, t] : w)
    if (name.find(".attn.o.weight") != std::string::npos || name.find(".ffn.down.weight") != std::string::npos)
      std::fill(t.data.begin(), t.data.end(), 0.0f);
  std::fill(w["dec.output_norm.weight"].data.begin(), w["dec.output_norm.weight"].data.end(), 1.0f);
  Weight& E = w["dec.token_embd.weight"];
  std::fill(E.data.begin(), E.data.end(), 0.0f);
  // Ids 0 to 7 get a one at their own column, so id 2 scores above zero at logit 2 alone. Ids from
  // Hd up (8 to 11) keep zero rows and cannot be echoed. Hd must not exceed V(), or the write
  // would run past the table.
  for (int v = 0; v < s.Hd; ++v) E.data[static_cast<size_t>(v * s.Hd + v)] = 1.0f;
  return w;
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto str = [&](const char* k, const char* v) { gguf_set_val_str(g, k, v); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  str("general.architecture", "granite_speech_nar");
  u32("stt.granite_nar.encoder.n_layers", s.L);
  u32("stt.granite_nar.encoder.hidden", s.H);
  u32("stt.granite_nar.encoder.n_heads", s.heads);
  u32("stt.granite_nar.encoder.head_dim", s.hd);
  // One encoder input row holds 2 * M values, so the T passed to ref_encoder counts these
  // double-width rows, not single mel frames.
  u32("stt.granite_nar.encoder.input_dim", 2 * s.M);
  u32("stt.granite_nar.encoder.output_dim", s.O);
  u32("stt.granite_nar.encoder.bpe_output_dim", s.bpe);
  u32("stt.granite_nar.encoder.bpe_pool_window", s.pool);
  u32("stt.granite_nar.encoder.bpe_blank_id", 0);
  // Fixed at 1, which agrees with the L / 2 that ref_encoder uses when L is 2 or 3. A test with
  // more layers has to change this key too.
  u32("stt.granite_nar.encoder.self_cond_layer", 1);
  u32("stt.granite_nar.encoder.feedforward_mult", s.ffm);
  u32("stt.granite_nar.encoder.conv_kernel_size", s.K);
  u32("stt.granite_nar.encoder.conv_expansion", s.exp);
  u32("stt.granite_nar.encoder.max_pos_emb", s.max_pos);
  u32("stt.granite_nar.encoder.context_size", s.C);
  // An empty list leaves the key out altogether, while num_encoder_layers below is then written as
  // 0.
  if (!s.layer_indices.empty())
    gguf_set_arr_data(g, "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, s.layer_indices.data(),
                      s.layer_indices.size());
  u32("stt.granite_nar.projector.n_layers", s.p_layers);
  u32("stt.granite_nar.projector.hidden", s.P);
  u32("stt.granite_nar.projector.mlp_ratio", s.ratio);
  u32("stt.granite_nar.projector.n_heads", s.p_heads);
  u32("stt.granite_nar.projector.encoder_dim", s.H);
  u32("stt.granite_nar.projector.num_encoder_layers", static_cast<int>(s.layer_indices.size()));
  u32("stt.granite_nar.projector.block_size", s.B);
  u32("stt.granite_nar.projector.downsample_rate", s.D);
  u32("stt.granite_nar.projector.llm_dim", s.Hd);
  // ref_projector repeats this epsilon as its own constant, so the two have to change together.
  f32("stt.granite_nar.projector.layernorm_eps", 1e-6f);
  u32("stt.granite_nar.text.n_layers", s.Ld);
  u32("stt.granite_nar.text.hidden", s.Hd);
  u32("stt.granite_nar.text.intermediate", s.I);
  u32("stt.granite_nar.text.n_heads", s.n_heads);
  u32("stt.granite_nar.text.n_kv_heads", s.n_kv);
  u32("stt.granite_nar.text.head_dim", s.dhd);
  str("stt.granite_nar.text.hidden_act", "silu");
  // This epsilon and the rope_theta below are repeated in the Shape that ref_decoder builds, and
  // must stay equal to it.
  f32("stt.granite_nar.text.rms_norm_eps", 1e-5f);
  f32("stt.granite_nar.text.rope_theta", 10000.0f);
  u32("stt.granite_nar.text.max_position_embeddings", s.max_ctx);
  u32("stt.granite_nar.text.vocab_size", s.V());
  f32("stt.granite_nar.text.embedding_multiplier", s.emb_mult);
  f32("stt.granite_nar.text.logits_scaling", s.logits_scaling);
  f32("stt.granite_nar.text.attention_multiplier", s.attn_mult);
  f32("stt.granite_nar.text.residual_multiplier", s.res_mult);
  u32("stt.granite_nar.text.bos_id", 0);
  u32("stt.granite_nar.text.eos_id", kEos);
  u32("stt.granite_nar.text.pad_id", 0);
  str("stt.frontend.type", "mel");
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", s.M);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hann_periodic");
  str("stt.frontend.normalize", "per_utterance");
  str("tokenizer.ggml.model", "unigram");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 0);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// s is captured by value, so the function can be kept longer than the Spec it was made from.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

// ---- plain passes; activations frame-major ----

// The CPU backend reads GELU from a half-precision table: input and output rounded to F16.
inline double gelu_tanh(double v) {
  const double x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v)));
  // The tanh approximation of GELU, not the exact erf form: an input of 1 gives about 0.841. It is
  // evaluated on the rounded x, as the table entry would be.
  const double y = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(y)));
}

// Softmax attention of nq query rows over nk key rows, one head of width d at offset o.
inline void attend(const Vec& q, const Vec& k, const Vec& v, int nq, int nk, int width, int o, int d, double scale,
                   const std::vector<bool>& key_ok, Vec& out) {
  for (int i = 0; i < nq; ++i) {
    std::vector<double> s(static_cast<size_t>(nk));
    double mx = -1e300, sum = 0;
    for (int j = 0; j < nk; ++j) {
      double dot = 0;
      for (int e = 0; e < d; ++e) dot += q[static_cast<size_t>(i * width + o + e)] * k[static_cast<size_t>(j * width + o + e)];
      s[static_cast<size_t>(j)] = key_ok.empty() || key_ok[static_cast<size_t>(j)] ? dot * scale : -1e300;
      mx = std::max(mx, s[static_cast<size_t>(j)]);
    }
    // Subtracting the maximum keeps exp from overflowing: scores 2 and 1 become 1 and 0.37 before
    // the division. Hidden keys are set to exactly 0.
    for (double& e : s) sum += (e = e <= -1e299 ? 0.0 : std::exp(e - mx));
    for (int j = 0; j < nk; ++j)
      for (int e = 0; e < d; ++e)
        out[static_cast<size_t>(i * width + o + e)] += s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j * width + o + e)];
  }
}

// cat has T rows of Ne * H values and is what ref_projector takes. ctc_logits and blank are filled
// at block L / 2, so they stay empty when L is 1. bpe holds one row per frame, with no pooling
// applied.
struct EncoderRef {
  Vec cat, ctc_logits, blank, bpe;
};

inline EncoderRef ref_encoder(const WeightMap& w, const Spec& s, const std::vector<float>& frames, int T) {
  const int H = s.H, A = s.heads * s.hd, I = H * s.exp, C = s.C, nb = (T + C - 1) / C;
  Vec x = linear(Vec(frames.begin(), frames.end()), 2 * s.M, at(w, "enc.input_linear.weight"), at(w, "enc.input_linear.bias"));
  std::vector<Vec> blocks_out;
  EncoderRef r;
  for (int b = 0; b < s.L; ++b) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    // A pre-norm feed-forward with half its output added back to the input. The returned value
    // already contains the residual, so callers assign it to x.
    auto ff = [&](const Vec& in, const char* n) {
      const std::string f = p + n;
      Vec h = linear(layer_norm(in, H, at(w, p + "norm_" + n + ".weight"), at(w, p + "norm_" + n + ".bias")), H,
                     at(w, f + "_up.weight"), at(w, f + "_up.bias"));
      for (double& v : h) v = silu(v);
      const Vec o = linear(h, H * s.ffm, at(w, f + "_down.weight"), at(w, f + "_down.bias"));
      Vec y = in;
      for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5 * o[i];
      return y;
    };
    x = ff(x, "ff1");
    // Block-local attention: q·(k + R[i − j + M]) / sqrt(hd), padded keys hidden.
    const Vec h = layer_norm(x, H, at(w, p + "norm_attn.weight"), at(w, p + "norm_attn.bias"));
    // linear() takes its output width from the bias, so these zero vectors supply the width for
    // the two projections that have none.
    const std::vector<float> zero_q(static_cast<size_t>(A), 0.0f), zero_kv(static_cast<size_t>(2 * A), 0.0f);
    const Vec q = linear(h, H, at(w, p + "attn_q.weight"), zero_q);
    const Vec kv = linear(h, H, at(w, p + "attn_kv.weight"), zero_kv);
    const auto& rel = at(w, p + "attn_rel_pos_emb.weight");
    Vec att(static_cast<size_t>(T * A), 0.0);
    for (int t = 0; t < T; ++t) {
      // Frames attend within their own block of C. With C = 4, frame 5 is position 1 of block 1
      // and looks at frames 4 to 7, with no view of frames 0 to 3.
      const int blk = t / C, i = t % C;
      for (int hh = 0; hh < s.heads; ++hh) {
        std::vector<double> sc(static_cast<size_t>(C));
        double mx = -1e300, sum = 0;
        for (int j = 0; j < C; ++j) {
          const int u = blk * C + j;
          double dot = 0;
          for (int e = 0; e < s.hd; ++e) {
            // The last block may run past T. Its missing keys read as 0 so that kv is not indexed
            // beyond its end, and their scores are hidden below.
            const double kval = u < T ? kv[static_cast<size_t>(u * 2 * A + hh * s.hd + e)] : 0.0;
            // The row is the query position minus the key position, shifted by max_pos to start
            // from 0. For i = 0 and j = 3 that is 4 - 3 = 1.
            dot += q[static_cast<size_t>(t * A + hh * s.hd + e)] * (kval + rel[static_cast<size_t>((s.max_pos + i - j) * s.hd + e)]);
          }
          sc[static_cast<size_t>(j)] = u < T ? dot / std::sqrt(static_cast<double>(s.hd)) : -1e300;
          mx = std::max(mx, sc[static_cast<size_t>(j)]);
        }
        for (double& e : sc) sum += (e = e <= -1e299 ? 0.0 : std::exp(e - mx));
        for (int j = 0; j < C; ++j) {
          const int u = blk * C + j;
          // A padded slot has weight 0 and no value row to read, so it is skipped.
          if (u >= T) continue;
          // The values sit A columns after the keys in the same row. The relative embedding enters
          // the scores but is not added to the values.
          for (int e = 0; e < s.hd; ++e)
            att[static_cast<size_t>(t * A + hh * s.hd + e)] += sc[static_cast<size_t>(j)] / sum * kv[static_cast<size_t>(u * 2 * A + A + hh * s.hd + e)];
        }
      }
    }
    (void)nb;
    const Vec o = linear(att, A, at(w, p + "attn_out.weight"), at(w, p + "attn_out.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    // Convolution module with the batch norm folded as the loader does.
    const Vec z = linear(layer_norm(x, H, at(w, p + "norm_conv.weight"), at(w, p + "norm_conv.bias")), H,
                         at(w, p + "conv_pointwise1.weight"), at(w, p + "conv_pointwise1.bias"));
    Vec gl(static_cast<size_t>(T * I));
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < I; ++c)
        gl[static_cast<size_t>(t * I + c)] = z[static_cast<size_t>(t * 2 * I + c)] / (1 + std::exp(-z[static_cast<size_t>(t * 2 * I + I + c)]));
    const auto& dw = at(w, p + "conv_depthwise.weight");
    const auto &g = at(w, p + "conv_bn.weight"), &bb = at(w, p + "conv_bn.bias"), &mu = at(w, p + "conv_bn.running_mean"),
               &var = at(w, p + "conv_bn.running_var");
    Vec cv(gl.size());
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < I; ++c) {
        double acc = 0;
        for (int j = 0; j < s.K; ++j) {
          // The kernel is centred on t, so K = 3 covers t - 1 to t + 1, and frames outside the
          // clip count as zero.
          const int src = t + j - s.K / 2;
          if (src >= 0 && src < T) acc += dw[static_cast<size_t>(c * s.K + j)] * gl[static_cast<size_t>(src * I + c)];
        }
        const size_t cc = static_cast<size_t>(c);
        // The usual (acc - mean) * scale + bias is rearranged into one scale and one shift. With
        // gain 1, variance 1, mean 0.1 and bias 0.05, the scale is nearly 1 and the shift about
        // -0.05.
        const double scale = g[cc] / std::sqrt(var[cc] + 1e-5);
        cv[static_cast<size_t>(t * I + c)] = silu(acc * scale + (bb[cc] - mu[cc] * scale));
      }
    const Vec c2 = linear(cv, I, at(w, p + "conv_pointwise2.weight"), at(w, p + "conv_pointwise2.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += c2[i];
    x = ff(x, "ff2");
    x = layer_norm(x, H, at(w, p + "norm_post.weight"), at(w, p + "norm_post.bias"));
    // Self-conditioning runs after block L / 2, the first of three by default. The CTC
    // probabilities are projected back and added to x, so the later blocks see the intermediate
    // prediction.
    if (b + 1 == s.L / 2) {
      r.ctc_logits = linear(x, H, at(w, "enc.ctc_proj.weight"), at(w, "enc.ctc_proj.bias"));
      Vec pr = r.ctc_logits;
      for (int t = 0; t < T; ++t) {
        double mx = -1e300, sum = 0;
        for (int c = 0; c < s.O; ++c) mx = std::max(mx, pr[static_cast<size_t>(t * s.O + c)]);
        for (int c = 0; c < s.O; ++c) sum += (pr[static_cast<size_t>(t * s.O + c)] = std::exp(pr[static_cast<size_t>(t * s.O + c)] - mx));
        for (int c = 0; c < s.O; ++c) pr[static_cast<size_t>(t * s.O + c)] /= sum;
        // Column 0 is the blank class, so this keeps one blank probability per frame, taken after
        // the softmax.
        r.blank.push_back(pr[static_cast<size_t>(t * s.O)]);
      }
      const Vec by = linear(pr, s.O, at(w, "enc.ctc_bypass.weight"), at(w, "enc.ctc_bypass.bias"));
      for (size_t i = 0; i < x.size(); ++i) x[i] += by[i];
    }
    // Stored after the bypass has been added, so a captured middle layer includes the
    // self-conditioning term.
    blocks_out.push_back(x);
  }
  if (s.bpe > 0) r.bpe = linear(x, H, at(w, "enc.ctc_bpe.weight"), at(w, "enc.ctc_bpe.bias"));
  const int Ne = static_cast<int>(s.layer_indices.size());
  r.cat.assign(static_cast<size_t>(T * H * Ne), 0.0);
  for (int j = 0; j < Ne; ++j) {
    const int i = s.layer_indices[static_cast<size_t>(j)];
    // With L = 3, index 2 reads blocks_out[1] and -1 reads blocks_out[2]. Index 0 falls back to
    // the first block's output, the same as index 1.
    const Vec& src = blocks_out[static_cast<size_t>(i > 0 ? i - 1 : i == 0 ? 0 : i + s.L)];
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < H; ++c) r.cat[static_cast<size_t>(t * H * Ne + j * H + c)] = src[static_cast<size_t>(t * H + c)];
  }
  return r;
}

// Captured layers [T][Ne·H] to nw·q rows of llm_dim.
inline Vec ref_projector(const WeightMap& w, const Spec& s, const std::vector<float>& cat, int T) {
  const int H = s.H, P = s.P, Ne = static_cast<int>(s.layer_indices.size()), B = s.B, D = s.D, q = B / D;
  // Rounded up, so a partly filled last window still counts: T = 5 with B = 4 gives 2 windows and
  // 2 * 2 = 4 output rows.
  const int nw = (T + B - 1) / B, dh = P / s.p_heads;
  const double eps = 1e-6;
  Vec normed(static_cast<size_t>(T * H * Ne));
  for (int j = 0; j < Ne; ++j) {
    Vec part(static_cast<size_t>(T * H));
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < H; ++c) part[static_cast<size_t>(t * H + c)] = cat[static_cast<size_t>(t * H * Ne + j * H + c)];
    // Each captured layer has its own norm, so its columns are copied out, normalised by
    // themselves and put back in place.
    part = layer_norm(part, H, at(w, "prj.layer_norms." + std::to_string(j) + ".weight"),
                      at(w, "prj.layer_norms." + std::to_string(j) + ".bias"), eps);
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < H; ++c) normed[static_cast<size_t>(t * H * Ne + j * H + c)] = part[static_cast<size_t>(t * H + c)];
  }
  Vec h = linear(normed, H * Ne, at(w, "prj.layer_projector.weight"), at(w, "prj.layer_projector.bias"));
  for (double& v : h) v = gelu_tanh(v);
  // Pads the last window with zero rows. This comes after the projection and GELU, so the padding
  // is exactly zero and not the projection's bias.
  h.resize(static_cast<size_t>(nw * B * P), 0.0);
  const auto& wp = at(w, "prj.window_positions");
  const auto& qe = at(w, "prj.query");
  Vec out;
  for (int k = 0; k < nw; ++k) {
    Vec src(static_cast<size_t>(B * P)), qs(static_cast<size_t>(q * P), 0.0);
    // Window positions are added to the rows that give keys and values. The query means below are
    // taken from h itself, without positions.
    for (int f = 0; f < B; ++f)
      for (int c = 0; c < P; ++c) src[static_cast<size_t>(f * P + c)] = h[static_cast<size_t>((k * B + f) * P + c)] + wp[static_cast<size_t>(f * P + c)];
    for (int i = 0; i < q; ++i)
      for (int c = 0; c < P; ++c) {
        double m = 0;
        for (int f = 0; f < D; ++f) m += h[static_cast<size_t>((k * B + i * D + f) * P + c)];
        // The divisor is D even where padding is averaged in. With T = 5, the second window's
        // first query is frame 4 plus a zero row, halved.
        qs[static_cast<size_t>(i * P + c)] = m / D + qe[static_cast<size_t>(i * P + c)];
      }
    for (int l = 0; l < s.p_layers; ++l) {
      const std::string p = "prj.blocks." + std::to_string(l) + ".";
      const Vec qn = layer_norm(qs, P, at(w, p + "norm_attn.weight"), at(w, p + "norm_attn.bias"), eps);
      const Vec Q = linear(qn, P, at(w, p + "cross_attn_q.weight"), at(w, p + "cross_attn_q.bias"));
      // Keys and values come from the same src in each layer, with no norm applied to it. Just the
      // queries are normalised and updated from layer to layer.
      const Vec K = linear(src, P, at(w, p + "cross_attn_k.weight"), at(w, p + "cross_attn_k.bias"));
      const Vec V = linear(src, P, at(w, p + "cross_attn_v.weight"), at(w, p + "cross_attn_v.bias"));
      Vec a(qs.size(), 0.0);
      // The empty mask leaves the padded rows visible. They still carry their window position, so
      // they take a share of the attention.
      for (int hh = 0; hh < s.p_heads; ++hh) attend(Q, K, V, q, B, P, hh * dh, dh, 1 / std::sqrt(static_cast<double>(dh)), {}, a);
      const Vec o = linear(a, P, at(w, p + "cross_attn_o.weight"), at(w, p + "cross_attn_o.bias"));
      for (size_t i = 0; i < qs.size(); ++i) qs[i] += o[i];
      Vec f1 = linear(layer_norm(qs, P, at(w, p + "norm_ffn.weight"), at(w, p + "norm_ffn.bias"), eps), P,
                      at(w, p + "ffn_fc1.weight"), at(w, p + "ffn_fc1.bias"));
      for (double& v : f1) v = silu(v);
      const Vec f2 = linear(f1, P * s.ratio, at(w, p + "ffn_fc2.weight"), at(w, p + "ffn_fc2.bias"));
      for (size_t i = 0; i < qs.size(); ++i) qs[i] += f2[i];
    }
    const Vec y = linear(layer_norm(qs, P, at(w, "prj.out_norm.weight"), at(w, "prj.out_norm.bias"), eps), P,
                         at(w, "prj.out_linear.weight"), at(w, "prj.out_linear.bias"));
    // Windows do not see each other, and their rows are joined in time order.
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// Audio rows [n_audio][Hd] and text ids to text logits [n_text][V]: the shared
// decoder layers, bidirectional and scaled, then the head over the text rows.
inline Vec ref_decoder(const WeightMap& w, const Spec& s, const std::vector<float>& audio, int n_audio,
                       const std::vector<int32_t>& ids) {
  namespace lm = transcribe::test::causal_lm_ref;
  const int Hd = s.Hd;
  const auto& E = at(w, "dec.token_embd.weight");
  std::vector<Vec> x;
  // Audio rows come first and text rows after them in one sequence. The final loop depends on this
  // order to tell them apart.
  for (int t = 0; t < n_audio; ++t) x.emplace_back(audio.begin() + t * Hd, audio.begin() + (t + 1) * Hd);
  for (int32_t id : ids) x.emplace_back(E.begin() + id * Hd, E.begin() + (id + 1) * Hd);
  // The embedding multiplier applies to the audio rows as well as to the token embeddings, so
  // callers pass the projector output unscaled.
  for (Vec& row : x)
    for (double& v : row) v *= s.emb_mult;
  // causal is false, so a text row also attends to the text after it, and audio rows attend to the
  // text. The epsilon and theta repeat the values that set_keys writes.
  const lm::Shape shape{.layers = s.Ld, .n_heads = s.n_heads, .n_kv = s.n_kv, .hd = s.dhd, .eps = 1e-5,
                        .theta = 10000.0, .head_norms = false, .causal = false, .attn_scale = s.attn_mult,
                        .residual_scale = s.res_mult};
  const std::vector<Vec> rows = lm::layers(w, shape, std::move(x));
  Vec out;
  // Starts at the first text row, since the audio rows serve as context and get no logits. The
  // result has V() values for each id, and is empty when ids is empty.
  for (size_t t = static_cast<size_t>(n_audio); t < rows.size(); ++t)
    for (double v : lm::logits(w, shape, rows[t])) out.push_back(v / s.logits_scaling);
  return out;
}

}  // namespace transcribe::granite_nar::test
