// Tiny models of the family for tests and benchmarks, written with ggml's
// GGUF writer. Benchmarks set cohere::test::g_shapes_only to make shapes only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"

namespace transcribe::canary_qwen::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Builds the weights and the GGUF keys of a tiny Canary-Qwen model: Cohere's FastConformer
// encoder, a projection to the decoder's width, and a causal LM whose head is the token table.
// Weights and keys are made separately from a Spec, so both must get the same one or the file's
// shapes contradict its keys. make_weights gives seeded random tensors; spell then rewrites the
// decoder's in place, so that its output follows a token-to-token map. The vocabulary size of 32
// is written as a literal in several functions and has to change in all of them together.
struct Spec {
  cohere::test::Spec enc;
  int H = 32, n_heads = 4, n_kv = 2, hd = 8, I = 32, Ld = 1, max_pos = 1024;
};

enum Tok : int32_t { kImStart, kImEnd, kUser, kAssistant, kEos, kAudio, kHi, kThere, kFirstChar };
const char* const kChars[] = {"u", "s", "e", "r", "\xC4\x8A", "T", "a", "n", "c", "i",
                              "b", "\xC4\xA0", "t", "h", "f", "o", "l", "w", "g", ":"};
// The fifth entry of kChars, the byte-level BPE spelling of a newline, so id 8 + 4 = 12;
// reordering kChars moves it.
constexpr int32_t kNl = kFirstChar + 4;

// The index in the list is the token's id, so the first eight strings follow the order of Tok and
// kChars starts at kFirstChar. That makes 28 entries, and <pad28> to <pad31> fill the rest.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v = {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|endoftext|>", "<|audio|>", "hi",
                                "\xC4\xA0there"};
  for (const char* c : kChars) v.push_back(c);
  while (v.size() < 32) v.push_back("<pad" + std::to_string(v.size()) + ">");
  return v;
}

// All tensors draw from one generator in turn, so adding or moving a put changes the values of
// those after it for the same seed.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 21) {
  WeightMap m;
  Lcg rng{seed};
  cohere::test::put_encoder(m, rng, s.enc);
  const int64_t H = s.H, V = 32, kv = s.n_kv * s.hd;
  put(m, rng, "enc.proj.weight", {s.enc.D, H}, 0.3);
  put(m, rng, "enc.proj.bias", {H}, 0.1);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    cohere::test::put_lm_layer(m, rng, p, H, H, kv, s.I, s.hd);
  }
  return m;
}

// Attention adds nothing; the last layer's feed-forward turns t into next[t].
inline void spell(WeightMap& m, const Spec& s, const std::map<int32_t, int32_t>& next) {
  // With one-hot rows the norm scales token t's 1 to about 5.66; gate times up gives about 31.9,
  // and the down weight of 10 puts about 319 on next[t], far above the 1 that t itself keeps. The
  // false says there is no separate head to fill.
  cohere::test::spell_lm(m, s.Ld, s.H, s.I, 32, next, kEos, false);
}

// Once a newline is the last input token, the decoder writes "hi", then " there", then ends.
inline const std::map<int32_t, int32_t> kSaysHi = {{kNl, kHi}, {kHi, kThere}, {kThere, kEos}};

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
  // 128 bands over a subsampling factor of 8 leave 16 per channel, the size put_encoder gives
  // enc.pre_encode.out.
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
  // Type 3 marks control tokens, 1 ordinary text; user and assistant stay ordinary.
  for (int32_t t : {kImStart, kImEnd, kEos, kAudio}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  // Neither x nor y is in vocab(), so this one merge can form no token here.
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"x y"});
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// The Spec is captured by value because the returned function can outlive the caller's. `edit`
// runs last, so a test can replace or remove a key set here.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

}  // namespace transcribe::canary_qwen::test
