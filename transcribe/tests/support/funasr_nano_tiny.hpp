// Tiny models of the family for tests and benchmarks, written with ggml's
// GGUF writer. Benchmarks set cohere::test::g_shapes_only to make shapes only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/mel_keys.hpp"
#include "tokenizer/unicode.hpp"

namespace transcribe::funasr_nano::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// The defaults have to fit together: E equals D (16), because the adaptor reads the encoder's
// output, and L equals H (32), because the decoder reads the adaptor's. a_heads * a_dhead = 4 * 8
// must give L, since the adaptor's attention matrices are L by L.
struct Spec {
  // `blocks` includes the first block, which has a different input width: 3 means one under
  // encoders0 and two under encoders.
  int M = 8, lfr_m = 3, lfr_n = 2, D = 16, heads = 2, F = 32, K = 5, blocks = 3, tp = 1;
  int E = 16, P = 24, L = 32, B = 32, a_heads = 4, a_dhead = 8, a_blocks = 1;
  int H = 32, n_heads = 4, n_kv = 2, hd = 8, I = 32, Ld = 2, max_pos = 1024;
};

// Every byte of the byte-level alphabet, then the chat pieces.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  // Pushed in byte order, so a token's id below 256 is the byte value itself.
  for (int b = 0; b < 256; ++b) v.push_back(unicode::byte_to_unicode(static_cast<uint8_t>(b)));
  // These take ids 256 to 261 in this order; inserting or moving a piece shifts the ids behind it.
  for (const char* p : {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<|endoftext|>"}) v.push_back(p);
  return v;
}
// The id of <|endoftext|>: 256 byte tokens plus five pieces before it. It must follow any change
// to the list in vocab().
constexpr int32_t kEos = 261;

// Adds one encoder block under p whose input is w wide and whose output is D wide. Only the first
// norm and the qkv input depend on w; from the attention output on, the block works in D.
inline void put_sanm(WeightMap& m, Lcg& rng, const std::string& p, int64_t w, const Spec& s) {
  put(m, rng, p + ".norm_attn.weight", {w}, 0.1, 1.0);
  put(m, rng, p + ".norm_attn.bias", {w}, 0.1);
  // Query, key and value share one matrix, so it has 3 * 16 = 48 outputs by default.
  put(m, rng, p + ".attn.qkv.weight", {w, 3 * s.D}, 0.3);
  put(m, rng, p + ".attn.qkv.bias", {3 * s.D}, 0.1);
  put(m, rng, p + ".attn.out.weight", {s.D, s.D}, 0.3);
  put(m, rng, p + ".attn.out.bias", {s.D}, 0.1);
  // A depthwise kernel: K taps for each of the D channels, with a single input channel per group.
  put(m, rng, p + ".attn.fsmn.weight", {s.K, 1, s.D}, 0.3);
  put(m, rng, p + ".norm_ffn.weight", {s.D}, 0.1, 1.0);
  put(m, rng, p + ".norm_ffn.bias", {s.D}, 0.1);
  put(m, rng, p + ".ffn.fc1.weight", {s.D, s.F}, 0.3);
  put(m, rng, p + ".ffn.fc1.bias", {s.F}, 0.1);
  put(m, rng, p + ".ffn.fc2.weight", {s.F, s.D}, 0.2);
  put(m, rng, p + ".ffn.fc2.bias", {s.D}, 0.1);
}

// One generator runs through the put calls in order, so the same seed and Spec repeat the same
// model, while adding or moving a call can change the values of the tensors after it.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 17) {
  WeightMap m;
  Lcg rng{seed};
  // The first block takes the stacked input frames, 8 * 3 = 24 wide by default, and brings them
  // down to D.
  put_sanm(m, rng, "enc.encoders0.0", s.M * s.lfr_m, s);
  for (int i = 0; i < s.blocks - 1; ++i) put_sanm(m, rng, "enc.encoders." + std::to_string(i), s.D, s);
  for (int i = 0; i < s.tp; ++i) put_sanm(m, rng, "enc.tp_encoders." + std::to_string(i), s.D, s);
  for (const char* n : {"enc.after_norm", "enc.tp_norm"}) {
    put(m, rng, std::string(n) + ".weight", {s.D}, 0.1, 1.0);
    put(m, rng, std::string(n) + ".bias", {s.D}, 0.1);
  }
  // Widens in two steps from the encoder to the language model, by default 16 to 24 to 32.
  put(m, rng, "adaptor.linear1.weight", {s.E, s.P}, 0.3);
  put(m, rng, "adaptor.linear1.bias", {s.P}, 0.1);
  put(m, rng, "adaptor.linear2.weight", {s.P, s.L}, 0.3);
  put(m, rng, "adaptor.linear2.bias", {s.L}, 0.1);
  for (int i = 0; i < s.a_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    for (const char* n : {".norm_attn", ".norm_ffn"}) {
      put(m, rng, p + n + ".weight", {s.L}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {s.L}, 0.1);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      put(m, rng, p + ".attn." + a + ".weight", {s.L, s.L}, 0.3);
      put(m, rng, p + ".attn." + a + ".bias", {s.L}, 0.1);
    }
    put(m, rng, p + ".ffn.fc1.weight", {s.L, s.B}, 0.3);
    put(m, rng, p + ".ffn.fc1.bias", {s.B}, 0.1);
    put(m, rng, p + ".ffn.fc2.weight", {s.B, s.L}, 0.2);
    put(m, rng, p + ".ffn.fc2.bias", {s.L}, 0.1);
  }
  // By default the queries span 4 * 8 = 32, while keys and values span 2 * 8 = 16, because two
  // query heads share each key-value head.
  const int64_t H = s.H, V = static_cast<int64_t>(vocab().size()), Q = s.n_heads * s.hd, kv = s.n_kv * s.hd;
  // No separate output matrix is written for the decoder, so this table is its only one with a row
  // per token.
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.layers." + std::to_string(l) + ".";
    cohere::test::put_lm_layer(m, rng, p, H, Q, kv, s.I, s.hd);
  }
  return m;
}

// Writes the metadata for the tensors of make_weights, so both must be given the same Spec. Sizes
// that follow from other fields are computed here, such as d_input from M * lfr_m.
inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto str = [&](const char* k, const char* v) { gguf_set_val_str(g, k, v); };
  str("general.architecture", "funasr_nano");
  u32("stt.funasr_nano.encoder.n_blocks", s.blocks);
  u32("stt.funasr_nano.encoder.tp_blocks", s.tp);
  u32("stt.funasr_nano.encoder.d_model", s.D);
  u32("stt.funasr_nano.encoder.d_input", s.M * s.lfr_m);
  u32("stt.funasr_nano.encoder.n_heads", s.heads);
  u32("stt.funasr_nano.encoder.d_ff", s.F);
  u32("stt.funasr_nano.encoder.kernel_size", s.K);
  u32("stt.funasr_nano.encoder.sanm_shift", 0);
  str("stt.funasr_nano.encoder.attention_type", "sanm");
  u32("stt.funasr_nano.adaptor.n_blocks", s.a_blocks);
  u32("stt.funasr_nano.adaptor.encoder_dim", s.E);
  u32("stt.funasr_nano.adaptor.llm_dim", s.L);
  u32("stt.funasr_nano.adaptor.pre_ffn_dim", s.P);
  u32("stt.funasr_nano.adaptor.block_ffn_dim", s.B);
  u32("stt.funasr_nano.adaptor.n_heads", s.a_heads);
  u32("stt.funasr_nano.adaptor.d_head", s.a_dhead);
  gguf_set_val_f32(g, "stt.funasr_nano.adaptor.layer_norm_eps", 1e-5f);
  str("stt.funasr_nano.adaptor.activation", "relu");
  u32("stt.funasr_nano.adaptor.downsample_rate", 1);
  u32("stt.funasr_nano.decoder.n_layers", s.Ld);
  u32("stt.funasr_nano.decoder.hidden_size", s.H);
  u32("stt.funasr_nano.decoder.intermediate_size", s.I);
  u32("stt.funasr_nano.decoder.n_heads", s.n_heads);
  u32("stt.funasr_nano.decoder.n_kv_heads", s.n_kv);
  u32("stt.funasr_nano.decoder.head_dim", s.hd);
  // Counted from the list itself, so this key, the token list and the embedding rows cannot drift
  // apart.
  u32("stt.funasr_nano.decoder.vocab_size", static_cast<int>(vocab().size()));
  u32("stt.funasr_nano.decoder.max_position_embeddings", s.max_pos);
  gguf_set_val_f32(g, "stt.funasr_nano.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.funasr_nano.decoder.rope_theta", 1000000.0f);
  str("stt.funasr_nano.decoder.activation", "silu");
  transcribe::test::set_fbank_keys(g, s.M, s.lfr_m, s.lfr_n, "none");
  str("tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  // With this single merge, BPE leaves ordinary text as one token per byte, apart from an x
  // followed by a y.
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"x y"});
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// Copies the Spec into the returned function, which may therefore outlive the caller's object.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

// Spelling wants one-hot rows for the whole vocabulary.
inline Spec spelling_spec() {
  Spec s;
  // A one-hot row per token needs a width of at least 262, the vocabulary's size; 272 satisfies
  // that and still splits evenly over four heads.
  s.H = s.I = s.L = 272;
  // 4 heads * 68 = 272, for the decoder and the adaptor alike, so the head widths must change
  // together with H and L.
  s.hd = s.a_dhead = 68;
  return s;
}

// The decoder answers token t with next[t]: its layers under the names the
// shared spelling helper writes, then back.
inline void spell(WeightMap& w, const Spec& s, const std::map<int32_t, int32_t>& next) {
  // Rebuilds the map, because the keys of a std::map cannot be changed in place; the tensors are
  // moved, not copied.
  auto rename = [&](const std::string& from, const std::string& to) {
    WeightMap out;
    // Swaps the prefix only at the start of a name: dec.layers.0.x becomes dec.blocks.0.x, and
    // names such as dec.token_embd.weight pass through unchanged.
    for (auto& [name, t] : w) out[name.rfind(from, 0) == 0 ? to + name.substr(from.size()) : name] = std::move(t);
    w = std::move(out);
  };
  rename("dec.layers.", "dec.blocks.");
  // Must run between the two renames, since it addresses the layers as dec.blocks. The Spec has to
  // be wide enough for the one-hot rows, as spelling_spec() is.
  cohere::test::spell_lm(w, s.Ld, s.H, s.I, static_cast<int64_t>(vocab().size()), next, kEos, false);
  // Restores the names make_weights uses, so the map can be written like an unspelled one.
  rename("dec.blocks.", "dec.layers.");
}

}  // namespace transcribe::funasr_nano::test
