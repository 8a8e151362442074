// Tiny models of the family for tests and benchmarks, written with ggml's
// GGUF writer. Benchmarks set cohere::test::g_shapes_only to make shapes only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cohere/tiny.hpp"

namespace transcribe::canary_qwen::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

struct Spec {
  cohere::test::Spec enc;
  int H = 32, n_heads = 4, n_kv = 2, hd = 8, I = 32, Ld = 1, max_pos = 1024;
};

// The values are positions in vocab(), so the two must keep the same order. kFirstChar is 8, the
// place where the entries of kChars begin.
enum Tok : int32_t { kImStart, kImEnd, kUser, kAssistant, kEos, kAudio, kHi, kThere, kFirstChar };
// "\xC4\x8A" and "\xC4\xA0" are the GPT-2 byte-level spellings of newline and space. As no merge
// applies, ordinary text is split into these single characters, and text using others has no piece
// here.
const char* const kChars[] = {"u", "s", "e", "r", "\xC4\x8A", "T", "a", "n", "c", "i",
                              "b", "\xC4\xA0", "t", "h", "f", "o", "l", "w", "g", ":"};
// The newline piece is entry 4 of kChars, so its id is 8 + 4 = 12; inserting a character before it
// shifts this.
constexpr int32_t kNl = kFirstChar + 4;

inline std::vector<std::string> vocab() {
  std::vector<std::string> v = {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|endoftext|>", "<|audio|>", "hi",
                                "\xC4\xA0there"};
  // Eight named pieces and twenty characters make 28, so the padding below fills ids 28 to 31. The
  // total of 32 is repeated in the weight shapes, the token types and the vocab_size key.
  for (const char* c : kChars) v.push_back(c);
  while (v.size() < 32) v.push_back("<pad" + std::to_string(v.size()) + ">");
  return v;
}

inline WeightMap make_weights(const Spec& s, uint32_t seed = 21) {
  WeightMap m;
  // One generator runs through all the tensors in order, so a seed gives the same model each time.
  // Adding or moving a put call changes the values of the tensors after it.
  Lcg rng{seed};
  cohere::test::put_encoder(m, rng, s.enc);
  // Keys and values use 2 * 8 = 16 columns against 32 for queries, so each key/value head serves
  // two query heads.
  const int64_t H = s.H, V = 32, kv = s.n_kv * s.hd;
  put(m, rng, "enc.proj.weight", {s.enc.D, H}, 0.3);
  put(m, rng, "enc.proj.bias", {H}, 0.1);
  // Shapes follow ggml, with the contiguous dimension first: one token's H values lie side by
  // side. No separate output matrix is written, so the token scores come from this embedding too.
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    put(m, rng, p + "norm_attn.weight", {H}, 0.1, 1.0);
    put(m, rng, p + "norm_ffn.weight", {H}, 0.1, 1.0);
    put(m, rng, p + "attn.q.weight", {H, H}, 0.3);
    put(m, rng, p + "attn.k.weight", {H, kv}, 0.3);
    put(m, rng, p + "attn.v.weight", {H, kv}, 0.3);
    put(m, rng, p + "attn.o.weight", {H, H}, 0.3);
    // The query and key norms have head_dim entries, not H, because they apply within a single
    // head.
    put(m, rng, p + "attn.q_norm.weight", {s.hd}, 0.1, 1.0);
    put(m, rng, p + "attn.k_norm.weight", {s.hd}, 0.1, 1.0);
    put(m, rng, p + "ffn.gate.weight", {H, s.I}, 0.3);
    put(m, rng, p + "ffn.up.weight", {H, s.I}, 0.3);
    put(m, rng, p + "ffn.down.weight", {s.I, H}, 0.2);
  }
  return m;
}

// Attention adds nothing; the last layer's feed-forward turns t into next[t].
inline void spell(WeightMap& m, const Spec& s, const std::map<int32_t, int32_t>& next) {
  // Traced for token t: the identity embedding gives 1 at position t, and RMS normalisation over
  // 32 values raises it to about 5.66. Gate and up each pick it out, and down writes ten times
  // their gated product at the next token's position. That outweighs the 1 still left at t, so the
  // next token scores highest.
  const int64_t H = s.H, I = s.I;
  // The tensors must already exist from make_weights with the same Spec: indexing the map with a
  // new name would add an empty entry and fill nothing.
  auto fill = [&](const std::string& n, float v) { std::fill(m[n].data.begin(), m[n].data.end(), v); };
  Weight& e = m["dec.token_embd.weight"];
  std::fill(e.data.begin(), e.data.end(), 0.0f);
  for (int64_t v = 0; v < 32; ++v) e.data[static_cast<size_t>(v * H + v)] = 1.0f;
  fill("dec.output_norm.weight", 1.0f);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    fill(p + "attn.o.weight", 0.0f);
    fill(p + "norm_ffn.weight", 1.0f);
    for (const char* w : {"ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"}) fill(p + w, 0.0f);
    // Earlier layers keep their zero matrices and pass the token through unchanged, so the lookup
    // is applied once whatever Ld is.
    if (l != s.Ld - 1) continue;
    for (int64_t t = 0; t < 32; ++t) {
      m[p + "ffn.gate.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
      m[p + "ffn.up.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
      const auto it = next.find(static_cast<int32_t>(t));
      // A token without an entry leads to the end token, so the answer stops where the map stops.
      const int64_t to = it != next.end() ? it->second : kEos;
      m[p + "ffn.down.weight"].data[static_cast<size_t>(to * I + t)] = 10.0f;
    }
  }
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "canary_qwen");
  u32("stt.canary_qwen.encoder.n_layers", s.enc.layers);
  u32("stt.canary_qwen.encoder.d_model", s.enc.D);
  u32("stt.canary_qwen.encoder.n_heads", s.enc.Hd);
  u32("stt.canary_qwen.encoder.d_ff", s.enc.F);
  u32("stt.canary_qwen.encoder.conv_kernel", s.enc.K);
  u32("stt.canary_qwen.encoder.subsampling_factor", 8);
  u32("stt.canary_qwen.encoder.subsampling_channels", s.enc.C);
  u32("stt.canary_qwen.encoder.pos_emb_max_len", s.enc.pos_max);
  // This key is written as a signed integer, which lets a test store -1 under the same type.
  gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", kAudio);
  u32("stt.canary_qwen.decoder.n_layers", s.Ld);
  u32("stt.canary_qwen.decoder.hidden_size", s.H);
  u32("stt.canary_qwen.decoder.intermediate_size", s.I);
  u32("stt.canary_qwen.decoder.n_heads", s.n_heads);
  u32("stt.canary_qwen.decoder.n_kv_heads", s.n_kv);
  u32("stt.canary_qwen.decoder.head_dim", s.hd);
  u32("stt.canary_qwen.decoder.max_position_embeddings", s.max_pos);
  u32("stt.canary_qwen.decoder.vocab_size", 32);
  gguf_set_val_f32(g, "stt.canary_qwen.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.canary_qwen.decoder.rope_theta", 10000.0f);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", 128);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "stt.frontend.pad_mode", "reflect");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(32, 1);
  // In GGUF, type 1 is a normal token and 3 a control token. "user" and "assistant" stay normal
  // although the chat template uses them.
  for (int32_t t : {kImStart, kImEnd, kEos, kAudio}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  // The list has one entry, but neither x nor y is in the vocabulary, so it joins nothing.
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"x y"});
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  // Spec and edit are captured by value, so the callback can outlive the caller's arguments. The
  // edit runs last because setting a GGUF key again replaces its value, which is how a test spoils
  // one key.
  return [s, edit](gguf_context* g) {
    set_keys(g, s);
    if (edit) edit(g);
  };
}

}  // namespace transcribe::canary_qwen::test
