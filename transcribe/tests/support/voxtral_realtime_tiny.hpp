// Tiny real-time Voxtral models written with ggml's GGUF writer: one encoder
// layer with a six-frame window, two decoder layers, 40 pieces. A scripted
// variant silences the audio and makes each fed token ask for a fixed next one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/log_capture.hpp"
#include "support/mel_keys.hpp"

namespace transcribe::voxtral_realtime::test {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::logged;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Encoder: 8 mels, width 8, two heads of 4, window 6, downsample 2 (four mel
// frames, 640 samples, per audio token). Decoder: width 48, two query heads
// and one key/value head of 8, two layers, ada width 8, delay 2.
constexpr int M = 8, D = 8, He = 2, hde = 4, Fe = 16, W = 6, ds = 2;
// The query heads span Hq * hd = 16 channels, not Hd, so the attention matrices are not square. V
// must not exceed Hd or Fd, since scripted() gives each piece a channel of its own.
constexpr int Hd = 48, Fd = 48, Hq = 2, Hkv = 1, hd = 8, L = 2, A = 8, V = 40, kDelay = 2;
// kH, kI and kSpace are the positions of the first three text pieces in vocab().
enum Tok : int32_t { kUnk, kBos, kEos, kH = 11, kI = 12, kSpace = 13, kPad = 32 };

inline std::vector<std::string> vocab() {
  std::vector<std::string> v = {"<unk>", "<s>", "</s>"};
  // These eight take ids 3 to 10, which makes the text begin at 11, where kH expects it.
  for (int i = 3; i < 11; ++i) v.push_back("[C" + std::to_string(i) + "]");
  const char* text[] = {"H", "i", "\xC4\xA0", "a", "b", "c", "d", "e", "f", "g", "o", "n", "r", "s", "t", "u",
                        "l", "m", "p"};
  for (const char* t : text) v.push_back(t);
  v.push_back("[STREAMING_PAD]");
  while (v.size() < static_cast<size_t>(V)) v.push_back("x" + std::to_string(v.size()));
  // The filler brings the list to V = 40 entries, the row count of dec.token_embd.weight. Each
  // filler piece carries its own index, so no two are alike.
  return v;
}

// The draws follow the order of the calls, so the same seed gives the same model only while that
// order stands.
inline WeightMap make_weights(uint32_t seed = 5) {
  WeightMap m;
  Lcg rng{seed};
  put(m, rng, "enc.conv.0.weight", {3, M, D}, 0.3);
  put(m, rng, "enc.conv.0.bias", {D}, 0.1);
  put(m, rng, "enc.conv.1.weight", {3, D, D}, 0.3);
  put(m, rng, "enc.conv.1.bias", {D}, 0.1);
  put(m, rng, "enc.final_norm.weight", {D}, 0.1, 1.0);
  const std::string p = "enc.blocks.0.";
  put(m, rng, p + "norm_attn.weight", {D}, 0.1, 1.0);
  put(m, rng, p + "norm_ffn.weight", {D}, 0.1, 1.0);
  for (const char* a : {"q", "k", "v"}) put(m, rng, p + "attn." + a + ".weight", {D, He * hde}, 0.4);
  put(m, rng, p + "attn.out.weight", {He * hde, D}, 0.3);
  // The encoder's key projection has no bias; only q, v and the output have one.
  for (const char* a : {"q", "v"}) put(m, rng, p + "attn." + a + ".bias", {He * hde}, 0.1);
  put(m, rng, p + "attn.out.bias", {D}, 0.1);
  put(m, rng, p + "ffn.gate.weight", {D, Fe}, 0.3);
  put(m, rng, p + "ffn.up.weight", {D, Fe}, 0.3);
  put(m, rng, p + "ffn.down.weight", {Fe, D}, 0.2);
  put(m, rng, p + "ffn.down.bias", {D}, 0.1);
  // The input joins ds encoder frames side by side, 8 * 2 = 16 values for each audio token.
  put(m, rng, "proj.linear_1.weight", {D * ds, Hd}, 0.3);
  put(m, rng, "proj.linear_2.weight", {Hd, Hd}, 0.2);
  put(m, rng, "dec.token_embd.weight", {Hd, V}, 0.5);
  for (int l = 0; l < L; ++l) {
    const std::string d = "dec.blocks." + std::to_string(l) + ".";
    // Queries are 16 wide but keys and values 8, as the two query heads share one key/value head.
    cohere::test::put_lm_layer(m, rng, d, Hd, Hq * hd, Hkv * hd, Fd);
    // The ada pair narrows Hd to A = 8 and widens it again.
    put(m, rng, d + "ada.linear_1.weight", {Hd, A}, 0.3);
    put(m, rng, d + "ada.linear_2.weight", {A, Hd}, 0.3);
  }
  put(m, rng, "dec.output_norm.weight", {Hd}, 0.1, 1.0);
  // These are computed, not drawn: 1 at i = 0, about 0.032 at i = 12 and 0.0013 at i = 23. The
  // base 1000 and the width Hd must agree with the embed_theta and embed_dim keys. Writing -2.0
  // keeps the exponent from being an integer division.
  Weight f{{Hd / 2}, std::vector<float>(Hd / 2)};
  for (int i = 0; i < Hd / 2; ++i) f.data[static_cast<size_t>(i)] = static_cast<float>(std::pow(1000.0, -2.0 * i / Hd));
  m["dec.time_embed.inv_freq"] = f;
  return m;
}

// The audio rows are zero and attention adds nothing; the first layer's
// feed-forward turns the fed token t into next[t] (end of sequence when absent).
inline WeightMap scripted(const std::map<int32_t, int32_t>& next) {
  // Starting from the random model supplies every tensor with its shape. The encoder keeps its
  // random values, which no longer matter once the projector's output is zero.
  WeightMap m = make_weights();
  auto fill = [&](const std::string& n, float v) { std::fill(m[n].data.begin(), m[n].data.end(), v); };
  // linear_2 has no bias in this model, so a zero matrix gives exactly zero rows for any audio.
  fill("proj.linear_2.weight", 0.0f);
  fill("dec.token_embd.weight", 0.0f);
  // Row v gets a single 1 in channel v, so each piece has its own channel: token 11 sets entry 11
  // * 48 + 11 = 539.
  for (int v = 0; v < V; ++v) m["dec.token_embd.weight"].data[static_cast<size_t>(v * Hd + v)] = 1.0f;
  fill("dec.output_norm.weight", 1.0f);
  for (int l = 0; l < L; ++l) {
    const std::string d = "dec.blocks." + std::to_string(l) + ".";
    fill(d + "attn.o.weight", 0.0f);
    fill(d + "norm_ffn.weight", 1.0f);
    // With this matrix zero, the time embedding cannot steer the result through the ada pair.
    fill(d + "ada.linear_2.weight", 0.0f);
    // Cleared in both layers, but only layer 0 is filled again below, so layer 1 passes its input
    // on unchanged.
    for (const char* w : {"ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"}) fill(d + w, 0.0f);
  }
  const std::string d = "dec.blocks.0.";
  for (int t = 0; t < V && t < Fd; ++t) {
    // Gate and up both pass channel t. The norm lifts the lone 1 to sqrt(48), about 6.9, and the
    // gated product is near 48. Times the 30 below, that puts roughly 1440 on the next token's
    // channel, against the 1 that the residual leaves on t's own.
    m[d + "ffn.gate.weight"].data[static_cast<size_t>(t * Hd + t)] = 1.0f;
    m[d + "ffn.up.weight"].data[static_cast<size_t>(t * Hd + t)] = 1.0f;
    const auto it = next.find(t);
    // The row is the output channel and the column the fed token: kPad to kH sets 11 * 48 + 32 =
    // 560. Targets must be below V to name a piece. kEos leads to itself unless `next` says
    // otherwise.
    m[d + "ffn.down.weight"].data[static_cast<size_t>((it != next.end() ? it->second : kEos) * Fd + t)] = 30.0f;
  }
  return m;
}

inline void set_keys(gguf_context* g) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.";
  gguf_set_val_str(g, "general.architecture", "voxtral_realtime");
  // Must match the single enc.blocks.0 that make_weights writes.
  u32((e + "n_layers").c_str(), 1);
  u32((e + "d_model").c_str(), D);
  u32((e + "n_heads").c_str(), He);
  u32((e + "n_kv_heads").c_str(), He);
  u32((e + "head_dim").c_str(), hde);
  u32((e + "ffn_dim").c_str(), Fe);
  u32((e + "num_mel_bins").c_str(), M);
  u32((e + "max_position_embeddings").c_str(), 8192);
  u32((e + "sliding_window").c_str(), W);
  f32((e + "rope_theta").c_str(), 10000.0f);
  f32((e + "rms_norm_eps").c_str(), 1e-5f);
  gguf_set_val_str(g, (e + "hidden_act").c_str(), "silu");
  u32("stt.voxtral_realtime.projector.downsample_factor", ds);
  u32("stt.voxtral_realtime.projector.input_dim", D * ds);
  gguf_set_val_str(g, "stt.voxtral_realtime.projector.hidden_act", "gelu");
  // Counted in mel frames: the 2 covers the halving ahead of the projector, and ds the frames it
  // joins, so 4 in all.
  u32("stt.voxtral_realtime.projector.audio_length_per_tok", 2 * ds);
  u32((d + "n_layers").c_str(), L);
  u32((d + "hidden_size").c_str(), Hd);
  u32((d + "intermediate_size").c_str(), Fd);
  u32((d + "n_heads").c_str(), Hq);
  u32((d + "n_kv_heads").c_str(), Hkv);
  u32((d + "head_dim").c_str(), hd);
  gguf_set_val_str(g, (d + "hidden_act").c_str(), "silu");
  f32((d + "rms_norm_eps").c_str(), 1e-5f);
  f32((d + "rope_theta").c_str(), 1000000.0f);
  u32((d + "sliding_window").c_str(), 8192);
  u32((d + "max_position_embeddings").c_str(), 8192);
  u32((d + "vocab_size").c_str(), V);
  u32("stt.voxtral_realtime.time.default_num_delay_tokens", kDelay);
  f32("stt.voxtral_realtime.time.embed_theta", 1000.0f);
  u32("stt.voxtral_realtime.time.embed_dim", Hd);
  u32("stt.voxtral_realtime.time.ada_hidden", A);
  // Only num_mels is named here; the other settings keep their defaults.
  transcribe::test::set_mel_keys(g, {.num_mels = M});
  f32("stt.frontend.global_log_mel_max", 1.5f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(V, 1);
  // Ids 0 to 10, the three sequence marks and the [C…] pieces, become control tokens; the text
  // from kH on stays normal.
  for (int t = 0; t < 11; ++t) types[static_cast<size_t>(t)] = 3;
  types[kPad] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"H i"});
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kBos);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// The inner function captures nothing, since the model's sizes are compile-time constants.
inline std::function<void(gguf_context*)> keys(std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([](gguf_context* g) { set_keys(g); }, std::move(edit));
}

// "Hi" after the prompt's pads, then the end of the sequence.
inline const std::map<int32_t, int32_t> kSaysHi = {{kPad, kH}, {kH, kI}};

}  // namespace transcribe::voxtral_realtime::test
