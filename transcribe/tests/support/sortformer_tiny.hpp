// Tiny Sortformer diarisers written with ggml's GGUF writer: seeded encoder
// and transformer weights and a head whose biases choose who talks.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/parakeet_tiny.hpp"

namespace transcribe::sortformer::test {

using parakeet::test::Lcg;
using parakeet::test::Weight;
using parakeet::test::WeightMap;

struct Spec {
  int S = 4, D = 8, H = 8, F = 16, layers = 1, tf_layers = 1, M = 16, C = 2;
  int chunk_len = 4, fifo_len = 2, spkcache_len = 8, update_period = 2;
  int enc_heads = 2, tf_heads = 2, K = 3;
};

// Under `prefix` (the embedded form), every tensor of the diariser.
inline void add_weights(WeightMap& m, const Spec& s, const std::string& prefix = "", uint32_t seed = 9) {
  parakeet::test::Spec enc;
  enc.D = s.D, enc.H = s.enc_heads, enc.F = s.F, enc.K = s.K, enc.C = s.C, enc.M = s.M, enc.layers = s.layers, enc.head = "ctc";
  WeightMap e = parakeet::test::make_weights(enc, seed);
  Lcg rng{seed + 1};
  auto put = [&](const std::string& name, std::vector<int64_t> ne, double scale, double offset = 0.0) {
    size_t n = 1;
    for (int64_t d : ne) n *= static_cast<size_t>(d);
    Weight w{std::move(ne), std::vector<float>(n)};
    for (float& v : w.data) v = static_cast<float>(offset + scale * rng.next());
    m[prefix + name] = std::move(w);
  };
  for (auto& [name, w] : e) {
    if (name.rfind("head.", 0) == 0) continue;
    m[prefix + name] = w;
  }
  // The file form has every conformer bias.
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char* b : {"ff1.linear1.bias", "ff2.linear1.bias"}) put(p + b, {s.F}, 0.1);
    for (const char* b : {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias",
                          "attn.linear_v.bias", "attn.linear_out.bias", "conv.depthwise.bias", "conv.pointwise2.bias"})
      put(p + b, {s.D}, 0.1);
    put(p + "conv.pointwise1.bias", {2 * s.D}, 0.1);
  }
  put("diar.encoder_proj.weight", {s.D, s.H}, 0.3);
  put("diar.encoder_proj.bias", {s.H}, 0.1);
  for (int l = 0; l < s.tf_layers; ++l) {
    const std::string p = "tf.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_1", "norm_2"}) {
      put(p + n + ".weight", {s.H}, 0.1, 1.0);
      put(p + n + ".bias", {s.H}, 0.1);
    }
    for (const char* n : {"q", "k", "v", "out"}) {
      put(p + "attn." + n + ".weight", {s.H, s.H}, 0.3);
      put(p + "attn." + n + ".bias", {s.H}, 0.1);
    }
    put(p + "ff.in.weight", {s.H, s.F}, 0.3);
    put(p + "ff.in.bias", {s.F}, 0.1);
    put(p + "ff.out.weight", {s.F, s.H}, 0.2);
    put(p + "ff.out.bias", {s.H}, 0.1);
  }
  put("diar.fc1.weight", {s.H, s.H}, 0.3);
  put("diar.fc1.bias", {s.H}, 0.1);
  put("diar.single_spk_head.weight", {s.H, s.S}, 0.3);
  put("diar.single_spk_head.bias", {s.S}, 0.1);
  put("diar.spk_head.weight", {2 * s.H, s.S}, 0.3);
  put("diar.spk_head.bias", {s.S}, 0.1);
}

// The head ignores its input: speaker k's probability is sigmoid(bias[k]).
inline void fix_head(WeightMap& m, const Spec& s, const std::vector<float>& bias, const std::string& prefix = "") {
  auto& w = m[prefix + "diar.single_spk_head.weight"].data;
  std::fill(w.begin(), w.end(), 0.0f);
  m[prefix + "diar.single_spk_head.bias"].data = bias;
  (void)s;
}

inline std::vector<float> noise(size_t n) {
  std::vector<float> a(n);
  Lcg rng{17};
  for (float& v : a) v = 0.2f * static_cast<float>(rng.next());
  return a;
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  u32("stt.sortformer.max_speakers", s.S);
  u32("stt.sortformer.frame_hop", 1280);
  u32("stt.sortformer.encoder.n_layers", s.layers);
  u32("stt.sortformer.encoder.d_model", s.D);
  u32("stt.sortformer.encoder.n_heads", s.enc_heads);
  u32("stt.sortformer.encoder.d_ff", s.F);
  u32("stt.sortformer.encoder.conv_kernel", s.K);
  u32("stt.sortformer.encoder.subsampling_factor", 8);
  u32("stt.sortformer.encoder.subsampling_channels", s.C);
  u32("stt.sortformer.encoder.feat_in", s.M);
  u32("stt.sortformer.encoder.pos_emb_max_len", 5000);
  gguf_set_val_str(g, "stt.sortformer.encoder.conv_norm_type", "batch_norm");
  u32("stt.sortformer.transformer.n_layers", s.tf_layers);
  u32("stt.sortformer.transformer.d_model", s.H);
  u32("stt.sortformer.transformer.n_heads", s.tf_heads);
  u32("stt.sortformer.transformer.d_ff", s.F);
  gguf_set_val_str(g, "stt.sortformer.transformer.activation", "relu");
  u32("stt.sortformer.stream.chunk_len", s.chunk_len);
  u32("stt.sortformer.stream.spkcache_len", s.spkcache_len);
  u32("stt.sortformer.stream.fifo_len", s.fifo_len);
  u32("stt.sortformer.stream.spkcache_update_period", s.update_period);
}

inline bool write_gguf(const std::string& path, const Spec& s, const WeightMap& weights,
                       const std::function<void(gguf_context*)>& edit = {}) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "sortformer");
  set_keys(g, s);
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  u32("stt.frontend.num_mels", s.M);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  if (edit) edit(g);
  ggml_init_params p{(weights.size() + 4) * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  for (const auto& [name, w] : weights) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(w.ne.size()), w.ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(g, t);
    gguf_set_tensor_data(g, name.c_str(), w.data.data());
  }
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

// A diariser whose speakers take turns, whatever the audio: with this seed
// and its head made sharp (logits of some hundreds), speaker 1 is heard
// until the speaker cache first fills, 12 frames (0.96 s) in with the
// default Spec and 4 frames (0.32 s) later for each 4 more cache rows, and
// speaker 2 from then on (with speaker 2 silenced, speaker 1 is heard again
// a chunk, 0.32 s, later). `forced` pins speakers by number from 1: true
// keeps one heard throughout, false never; speakers 3 and 4 are never heard
// unless forced on.
inline bool write_turn_taking_gguf(const std::string& path, const Spec& s = {},
                                   const std::map<int, bool>& forced = {}) {
  WeightMap w;
  add_weights(w, s, "", 21);
  auto& weight = w["diar.single_spk_head.weight"].data;  // speaker k's row at k * H
  auto& bias = w["diar.single_spk_head.bias"].data;
  for (float& v : weight) v *= 100.0f;
  std::fill(bias.begin(), bias.end(), 0.0f);
  for (int k = 0; k < s.S; ++k) {
    const auto pinned = forced.find(k + 1);
    if (pinned == forced.end() && k < 2) continue;
    std::fill(weight.begin() + k * s.H, weight.begin() + (k + 1) * s.H, 0.0f);
    bias[static_cast<size_t>(k)] = pinned != forced.end() && pinned->second ? 20.0f : -20.0f;
  }
  return write_gguf(path, s, w);
}

}  // namespace transcribe::sortformer::test
