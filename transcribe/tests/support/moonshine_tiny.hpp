// A tiny Moonshine network for tests: seeded weights, the GGUF writer, a
// plain double-precision forward pass, and a "spelling" model whose decoder
// emits a chosen token chain whatever the audio.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "support/encdec_decoder_ref.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::moonshine::test {

using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;
using whisper::test::layer_name;

// c, k and s give channels, kernel and stride of the three stem convolutions. c[2] must equal D,
// because the stem's output becomes the encoder's input, and c[0] must too, because the stem's
// norm is written with D entries. D must divide by H.
struct Spec {
  int32_t D = 16, H = 2, F = 32, Fd = 12, V = 12, L = 2, Ld = 2, max_pos = 16;
  std::vector<int32_t> c{16, 24, 16}, k{7, 3, 3}, s{3, 2, 2};
  int32_t pad = 0;
  float rot = 0.9f;
};

// Moonshine tiny at its real size: 6 + 6 layers at 288, 8 heads of 36 (padded to 64), 32768 tokens.
inline Spec tiny_spec() {
  Spec s;
  s.D = 288;
  s.H = 8;
  s.pad = 32;
  s.F = 1152;
  s.Fd = 1152;
  s.L = s.Ld = 6;
  s.V = 32768;
  s.max_pos = 194;
  // The channels begin and end at D, as the stem needs. The strides multiply to 64 * 3 * 2 = 384
  // samples, so one encoder frame advances 24 ms at 16 kHz.
  s.c = {288, 576, 288};
  s.k = {127, 7, 3};
  s.s = {64, 3, 2};
  return s;
}

// Vocabulary: 0 <unk>, 1 <s>, 2 </s>, 3 "▁hello", 4 "▁world", then fillers.
constexpr int32_t kBos = 1, kEos = 2, kHello = 3, kWorld = 4;

// Each element is offset + scale * draw, which lets norm weights be placed around an offset of 1.
// One draw is taken per element, so shapes and call order determine all later values from the same
// generator. An existing tensor of the same name is replaced.
inline void put(WeightMap& m, Lcg& rng, const std::string& name, std::vector<int64_t> ne, double scale, double offset = 0) {
  size_t n = 1;
  for (int64_t d : ne) n *= static_cast<size_t>(d);
  Weight w{std::move(ne), std::vector<float>(n)};
  for (float& v : w.data) v = static_cast<float>(offset + scale * rng.next());
  m[name] = std::move(w);
}

// Encoder layers of width D, attention width A and feed-forward width F.
inline void put_encoder_layers(WeightMap& m, Lcg& rng, int32_t n, int64_t D, int64_t A, int64_t F) {
  // The streaming network shares these layers, with an A that may differ from D. Attention has no
  // biases and the norms have only a weight; the feed-forward is the one part with biases.
  for (int l = 0; l < n; ++l) {
    const std::string p = layer_name("enc.blocks.%d.", l);
    put(m, rng, p + "norm_attn.weight", {D}, 0.1, 1.0);
    for (const char* k : {"q", "k", "v"}) put(m, rng, p + "attn." + k + ".weight", {D, A}, 0.3);
    put(m, rng, p + "attn.out.weight", {A, D}, 0.3);
    put(m, rng, p + "norm_ffn.weight", {D}, 0.1, 1.0);
    put(m, rng, p + "ffn.fc1.weight", {D, F}, 0.3);
    put(m, rng, p + "ffn.fc1.bias", {F}, 0.1);
    put(m, rng, p + "ffn.fc2.weight", {F, D}, 0.2);
    put(m, rng, p + "ffn.fc2.bias", {D}, 0.1);
  }
}

// Decoder layers of width D with a gated feed-forward of width F.
inline void put_decoder_layers(WeightMap& m, Lcg& rng, int32_t n, int64_t D, int64_t F) {
  for (int l = 0; l < n; ++l) {
    const std::string p = layer_name("dec.blocks.%d.", l);
    for (const char* k : {"norm_self", "norm_cross", "norm_ffn"}) put(m, rng, p + k + ".weight", {D}, 0.1, 1.0);
    for (const char* a : {"self_attn.", "cross_attn."})
      for (const char* k : {"q", "k", "v", "out"}) put(m, rng, p + a + k + ".weight", {D, D}, 0.3);
    // fc1 is twice as wide as fc2's input: its first F outputs are values and the other F their
    // gates.
    put(m, rng, p + "ffn.fc1.weight", {D, 2 * F}, 0.3);
    put(m, rng, p + "ffn.fc1.bias", {2 * F}, 0.1);
    put(m, rng, p + "ffn.fc2.weight", {F, D}, 0.2);
    put(m, rng, p + "ffn.fc2.bias", {D}, 0.1);
  }
}

// The first convolution has no bias, and there is no output head because the decoder reuses the
// token embedding.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 11) {
  WeightMap m;
  Lcg rng{seed};
  const int64_t D = s.D;
  // One input channel, the raw samples.
  put(m, rng, "enc.conv.0.weight", {s.k[0], 1, s.c[0]}, 0.5);
  put(m, rng, "enc.conv.1.weight", {s.k[1], s.c[0], s.c[1]}, 0.3);
  put(m, rng, "enc.conv.1.bias", {s.c[1]}, 0.1);
  put(m, rng, "enc.conv.2.weight", {s.k[2], s.c[1], s.c[2]}, 0.3);
  put(m, rng, "enc.conv.2.bias", {s.c[2]}, 0.1);
  put(m, rng, "enc.conv.norm.weight", {D}, 0.1, 1.0);
  put(m, rng, "enc.conv.norm.bias", {D}, 0.1);
  put(m, rng, "enc.final_norm.weight", {D}, 0.1, 1.0);
  put_encoder_layers(m, rng, s.L, D, D, s.F);
  put(m, rng, "dec.token_embd.weight", {D, s.V}, 0.5);
  put(m, rng, "dec.final_norm.weight", {D}, 0.1, 1.0);
  put_decoder_layers(m, rng, s.Ld, D, s.Fd);
  return m;
}

inline std::vector<std::string> vocab(int32_t V) {
  // The first three bytes of the words are the U+2581 word mark. A hex escape runs on through any
  // following hex digit, so a word starting with a to f could not be joined to it in one literal
  // like this.
  std::vector<std::string> v{"<unk>", "<s>", "</s>", "\xE2\x96\x81hello", "\xE2\x96\x81world"};
  for (int32_t i = static_cast<int32_t>(v.size()); i < V; ++i) v.push_back("x" + std::to_string(i));
  // Cuts the list when V is below 5, so its length matches the vocabulary size written in the
  // metadata.
  v.resize(static_cast<size_t>(V));
  return v;
}

// The keys both Moonshine families carry under their architecture's prefix;
// a head width of 0 is not written.
struct EncDecKeys {
  // Both set_metadata functions fill this by position, and most neighbours share a type, so
  // reordering fields would shift values without a compile error.
  const char* arch;
  int32_t enc_layers, enc_d, enc_heads, enc_head_dim, enc_ffn;
  int32_t dec_layers, dec_d, dec_heads, dec_head_dim, dec_ffn;
  int32_t V, max_pos;
  float rot;
  int32_t pad;
};

inline void set_encdec_keys(gguf_context* g, const EncDecKeys& k) {
  const std::string p = std::string("stt.") + k.arch + ".";
  auto u32 = [&](const char* key, int32_t v) { gguf_set_val_u32(g, (p + key).c_str(), static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", k.arch);
  const std::pair<const char*, int32_t> sizes[] = {
      {"encoder.n_layers", k.enc_layers},   {"encoder.d_model", k.enc_d},       {"encoder.n_heads", k.enc_heads},
      {"encoder.ffn_dim", k.enc_ffn},       {"decoder.n_layers", k.dec_layers}, {"decoder.d_model", k.dec_d},
      {"decoder.n_heads", k.dec_heads},     {"decoder.ffn_dim", k.dec_ffn},     {"decoder.vocab_size", k.V},
      {"decoder.max_position_embeddings", k.max_pos},
      {"bos_token_id", kBos},               {"eos_token_id", kEos},             {"pad_token_id", 0},
      {"decoder_start_token_id", kBos}};
  for (const auto& [key, v] : sizes) u32(key, v);
  const std::pair<const char*, int32_t> optional[] = {
      {"encoder.head_dim", k.enc_head_dim}, {"decoder.head_dim", k.dec_head_dim}, {"pad_head_dim_to_multiple_of", k.pad}};
  // A zero leaves the key out of the file altogether instead of storing 0.
  for (const auto& [key, v] : optional)
    if (v > 0) u32(key, v);
  gguf_set_val_str(g, (p + "encoder.activation").c_str(), "gelu");
  gguf_set_val_str(g, (p + "decoder.activation").c_str(), "silu");
  gguf_set_val_f32(g, (p + "partial_rotary_factor").c_str(), k.rot);
  gguf_set_val_str(g, "stt.frontend.type", "raw");
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab(k.V));
}

inline void set_metadata(gguf_context* g, const Spec& s) {
  // Both head widths are 0 and so go unwritten; the reference pass takes the width as D / H.
  set_encdec_keys(g, {"moonshine", s.L, s.D, s.H, 0, s.F, s.Ld, s.D, s.H, 0, s.Fd, s.V, s.max_pos, s.rot, s.pad});
  // The int32_t data is stored as unsigned 32-bit, so the entries must not be negative.
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32, s.c.data(), s.c.size());
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, s.k.data(), s.k.size());
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32, s.s.data(), s.s.size());
}

// Writes a GGUF file: `meta` fills the metadata, `types` may store a tensor as F16 or Q8_0.
inline bool write_file(const std::string& path, const std::function<void(gguf_context*)>& meta,
                       const WeightMap& weights, const std::map<std::string, ggml_type>& types = {}) {
  gguf_context* g = gguf_init_empty();
  meta(g);
  // The last argument turns off data allocation, so the context needs room only for tensor
  // headers, with four to spare.
  ggml_init_params p{(weights.size() + 4) * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  // gguf keeps the pointers handed to it, so these buffers must live until the file is written.
  std::vector<std::vector<uint8_t>> payloads;
  payloads.reserve(weights.size());
  for (const auto& [name, w] : weights) {
    auto it = types.find(name);
    const ggml_type type = it != types.end() ? it->second : GGML_TYPE_F32;
    // Q8_0 packs rows in blocks of 32, so a tensor stored that way needs a first dimension
    // divisible by 32: 288 fits, the default width of 16 does not.
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(w.ne.size()), w.ne.data());
    // The name must be set before the tensor is added, because gguf_set_tensor_data looks it up by
    // name.
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(g, t);
    payloads.emplace_back(ggml_nbytes(t));
    if (type == GGML_TYPE_F32)
      std::copy_n(reinterpret_cast<const uint8_t*>(w.data.data()), payloads.back().size(), payloads.back().begin());
    else
      ggml_quantize_chunk(type, w.data.data(), payloads.back().data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    gguf_set_tensor_data(g, name.c_str(), payloads.back().data());
  }
  // false writes the tensor data as well as the metadata.
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

// Writes the model; `edit` may change the metadata.
inline bool write_gguf(const std::string& path, const Spec& s, const WeightMap& weights,
                       const std::function<void(gguf_context*)>& edit = {},
                       const std::map<std::string, ggml_type>& types = {}) {
  return write_file(
      path,
      [&](gguf_context* g) {
        set_metadata(g, s);
        // Comes after set_metadata so that it can override a key.
        if (edit) edit(g);
      },
      weights, types);
}

// The spelling model: attention and cross-attention add nothing, and each
// decoder layer's feed-forward maps the current token t to a large entry at
// D/2 + next(t), which the final norm and the tied embedding read back as
// the next token. D = 2 V.
inline WeightMap spelling_weights(const Spec& s, const std::map<int32_t, int32_t>& next) {
  WeightMap w = make_weights(s);
  const int32_t V = s.V, D = s.D;
  for (auto& [name, t] : w) {
    // The prefix test spares the encoder, whose attention keeps its random weights.
    if (name.find("attn.out.") != std::string::npos && name.rfind("dec.", 0) == 0)
      std::fill(t.data.begin(), t.data.end(), 0.0f);
    if (name.rfind("dec.blocks.", 0) == 0 && name.find("ffn.") != std::string::npos)
      std::fill(t.data.begin(), t.data.end(), 0.0f);
    // Must follow the feed-forward test: norm_ffn.weight contains "ffn." too and has just been
    // zeroed. Left at zero, it would blank the input of the layer that spells.
    if (name.rfind("dec.blocks.", 0) == 0 && name.find("norm_") != std::string::npos)
      std::fill(t.data.begin(), t.data.end(), 1.0f);
  }
  auto& E = w["dec.token_embd.weight"].data;
  std::fill(E.begin(), E.end(), 0.0f);
  // Each token has two ones. With V = 8 and D = 16, token 3 sets entries 3 and 11: the lower half
  // tells the feed-forward which token is current, and the upper half lets the tied head read a
  // token back from entry V + v.
  for (int32_t v = 0; v < V; ++v) {
    E[static_cast<size_t>(v) * D + v] = 1.0f;
    E[static_cast<size_t>(v) * D + V + v] = 1.0f;
  }
  auto& fn = w["dec.final_norm.weight"].data;
  // Blanks the lower half so that the head sees only the upper one, where the next token is
  // written.
  for (int32_t d = 0; d < D; ++d) fn[static_cast<size_t>(d)] = d < V ? 0.0f : 1.0f;
  // Only the first layer spells; the others add nothing.
  auto& b1 = w["dec.blocks.0.ffn.fc1.bias"].data;
  auto& w1 = w["dec.blocks.0.ffn.fc1.weight"].data;
  auto& w2 = w["dec.blocks.0.ffn.fc2.weight"].data;
  // The gate rows of fc1 have zero weights, so the bias alone sets their input to 10 whatever the
  // token.
  for (int32_t u = 0; u < s.Fd; ++u) b1[static_cast<size_t>(s.Fd + u)] = 10.0f;  // the gate stays open
  // For 1 -> 3 with the spelling sizes this sets w1[17] and w2[11 * 8 + 1] = w2[89]. After the
  // layer's norm the current token's entry is about 2.65 and an absent token's about -0.38, so the
  // current unit raises entry V + next while other linked units push theirs down. A token t needs
  // a value unit of its own, so t must be below Fd.
  for (const auto& [t, n] : next) {
    w1[static_cast<size_t>(t) * D + t] = 1.0f;                      // value unit t reads entry t
    w2[static_cast<size_t>(V + n) * s.Fd + t] = 4.0f;               // and writes entry V + next
  }
  return w;
}

// D is 2 * V, as spelling_weights needs, and Fd equals V so that any token can have a value unit.
// The default V of 12 would need a D of 24.
inline Spec spelling_spec() {
  Spec s;
  s.V = 8;
  s.D = 16;
  s.Fd = 8;
  return s;
}

// Starts at the decoder's start token and ends at the end token, so a greedy decode yields ids 3
// and 4 and then stops.
inline WeightMap hello_world() {
  return spelling_weights(spelling_spec(), {{kBos, kHello}, {kHello, kWorld}, {kWorld, kEos}});
}

// ---- reference forward pass (double precision) ----

using encdec::ref::Vec;
using encdec::ref::add_bias;
using encdec::ref::add_to;
using encdec::ref::at;
using encdec::ref::gelu;
using encdec::ref::layer_norm;
using encdec::ref::mat;
using encdec::ref::roped_self_attention;
using encdec::ref::silu;

// h [T][D] plus encoder layer p's feed-forward of width F over its normalised h.
inline void add_encoder_ffn(Vec& h, const WeightMap& w, const std::string& p, int64_t D, int64_t F) {
  // The norm is taken into a copy before h changes, and the result is added to the unnormalised h.
  // The streaming reference calls this too, with its own widths.
  const Vec n = layer_norm(h, D, at(w, p + "norm_ffn.weight"));
  Vec f = mat(at(w, p + "ffn.fc1.weight"), n, D, F);
  add_bias(f, at(w, p + "ffn.fc1.bias"));
  for (double& e : f) e = gelu(e);
  Vec o = mat(at(w, p + "ffn.fc2.weight"), f, F, D);
  add_bias(o, at(w, p + "ffn.fc2.bias"));
  add_to(h, o);
}

// Depends on D, H and rot only; the head padding does not enter the reference pass.
inline int32_t n_rot_of(const Spec& s) { return encdec::ref::rotated_width(s.D, s.H, s.rot); }

// Encoder output, frame-major [T][D].
inline Vec ref_encoder(const WeightMap& w, const Spec& s, const std::vector<float>& pcm) {
  // Stem, channel-major [C][T].
  auto conv = [](const Vec& x, int64_t T, int64_t C_in, const std::vector<float>& W, int64_t K, int64_t C_out,
                 int64_t stride, int64_t& T_out) {
    // No padding, so T must be at least K. With the default Spec 100 samples give 32, 15 and 7
    // frames, and 25 samples are the fewest that give one.
    T_out = (T - K) / stride + 1;
    Vec y(static_cast<size_t>(C_out * T_out), 0.0);
    for (int64_t co = 0; co < C_out; ++co)
      for (int64_t t = 0; t < T_out; ++t) {
        double acc = 0;
        for (int64_t ci = 0; ci < C_in; ++ci)
          for (int64_t k = 0; k < K; ++k) acc += W[(co * C_in + ci) * K + k] * x[ci * T + t * stride + k];
        y[co * T_out + t] = acc;
      }
    return y;
  };
  Vec x(pcm.begin(), pcm.end());
  int64_t T1 = 0, T2 = 0, T3 = 0;
  Vec a = conv(x, static_cast<int64_t>(pcm.size()), 1, at(w, "enc.conv.0.weight"), s.k[0], s.c[0], s.s[0], T1);
  for (double& e : a) e = std::tanh(e);
  // One mean and one variance cover all channels and frames together, so each output depends on
  // the whole utterance. Only the gain and bias that follow are per channel.
  double mean = 0, var = 0;
  for (double e : a) mean += e;
  mean /= static_cast<double>(a.size());
  for (double e : a) var += (e - mean) * (e - mean);
  var /= static_cast<double>(a.size());
  for (int64_t c = 0; c < s.c[0]; ++c)
    for (int64_t t = 0; t < T1; ++t) {
      double& e = a[c * T1 + t];
      // The 1e-5 keeps constant input, such as silence, from dividing by zero.
      e = (e - mean) / std::sqrt(var + 1e-5) * at(w, "enc.conv.norm.weight")[c] + at(w, "enc.conv.norm.bias")[c];
    }
  Vec b = conv(a, T1, s.c[0], at(w, "enc.conv.1.weight"), s.k[1], s.c[1], s.s[1], T2);
  for (int64_t c = 0; c < s.c[1]; ++c)
    for (int64_t t = 0; t < T2; ++t) b[c * T2 + t] = gelu(b[c * T2 + t] + at(w, "enc.conv.1.bias")[c]);
  Vec d = conv(b, T2, s.c[1], at(w, "enc.conv.2.weight"), s.k[2], s.c[2], s.s[2], T3);
  const int32_t D = s.D;
  Vec h(static_cast<size_t>(T3 * D));
  // Turns the stem's channel-major output into the frame-major layout the layers use. Looping to D
  // relies on c[2] being D.
  for (int64_t c = 0; c < D; ++c)
    for (int64_t t = 0; t < T3; ++t) h[t * D + c] = gelu(d[c * T3 + t] + at(w, "enc.conv.2.bias")[c]);
  const int32_t n_rot = n_rot_of(s);
  for (int l = 0; l < s.L; ++l) {
    const std::string p = layer_name("enc.blocks.%d.", l);
    Vec n = layer_norm(h, D, at(w, p + "norm_attn.weight"));
    // The callback answers T3, the full frame count, whatever index it is given, so attention is
    // not limited to earlier frames.
    add_to(h, roped_self_attention(w, p + "attn.", n, D, s.H, n_rot, [&](int64_t) { return T3; }));
    add_encoder_ffn(h, w, p, D, s.F);
  }
  return layer_norm(h, D, at(w, "enc.final_norm.weight"));
}

// Raw logits [n][V] of a causal decode of `tokens` from position 0 over enc [T][D];
// the output head is the token embedding unless another table is named.
inline Vec ref_decoder(const WeightMap& w, const Spec& s, const Vec& enc, const std::vector<int32_t>& tokens,
                       const std::string& head = "dec.token_embd.weight") {
  // Passing another head name is how the streaming network uses its separate output table with
  // this same decoder.
  return encdec::ref::decoder_logits(w, {s.D, s.H, s.Fd, s.V, s.Ld, s.rot}, enc, tokens, head);
}

// The same seed gives the same samples on every call, and a shorter clip is a prefix of a longer
// one.
inline std::vector<float> test_audio(int32_t n, uint32_t seed = 5) {
  Lcg rng{seed};
  std::vector<float> a(static_cast<size_t>(n));
  for (float& v : a) v = static_cast<float>(0.5 * rng.next());
  return a;
}

}  // namespace transcribe::moonshine::test
