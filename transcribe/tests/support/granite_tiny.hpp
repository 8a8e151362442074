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

namespace transcribe::granite::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Builds the weights, metadata keys and vocabulary of a very small model with an audio encoder, a
// projector and a language-model decoder. One Spec feeds both make_weights, which turns it into
// tensor shapes, and keys, which wraps set_keys to write the same sizes as GGUF metadata; give
// both the same Spec, or shapes and keys disagree. vocab() is the common source of token ids: it
// sizes the embedding and the head, fills the tokenizer keys and fixes the id constants. spell
// then rewires generated weights when a test needs a predictable transcript.
struct Spec {
  int M = 8, H = 8, heads = 2, hd = 4, O = 4, mult = 2, K = 3, exp = 2, maxpos = 4, ctx = 4, layers = 2;
  std::vector<int32_t> cat{1};
  int P = 8, PI = 16, Pheads = 2, Players = 1, window = 6, down = 2;
  int D = 272, Dh = 4, Dkv = 2, Dhd = 68, I = 272, Ld = 1, max_pos = 2048;
  float emb = 1.0f, logits = 1.0f, attn = 0.125f, residual = 1.0f;
};

// Every byte of the byte-level alphabet, then the specials and three words.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  // Pushed in byte order, so the id of a byte token is the byte itself: ':' is 58, which lets
  // kTimedHelloWorld use the character as a key.
  for (int b = 0; b < 256; ++b) v.push_back(unicode::byte_to_unicode(static_cast<uint8_t>(b)));
  // The specials take ids from 256 on. C4 A0 is the UTF-8 form of U+0120, which the byte-level
  // alphabet uses for a space, so those three entries begin with one.
  for (const char* p : {"<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>", "hello",
                        "\xC4\xA0[T:45]", "\xC4\xA0world", "\xC4\xA0[T:82]", "<|eos|>"})
    v.push_back(p);
  return v;
}
// Positions in vocab(), kept by hand: 256 bytes plus five specials put "hello" at 261, and
// "<|eos|>" is the last of 266 entries. A token inserted before them shifts every one.
constexpr int32_t kHello = 261, kT45 = 262, kWorld = 263, kT82 = 264, kEos = 265;

// Shapes follow ggml's order, fastest dimension first, so a linear layer is {inputs, outputs}. The
// fixed default seed and the fixed order of calls keep the weights the same from run to run.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 31) {
  WeightMap m;
  Lcg rng{seed};
  // E is the width the projector sees: the hidden size once, plus once for each entry in cat. With
  // H = 8 and cat = {1} that is 8 * 2 = 16.
  const int64_t H = s.H, A = s.heads * s.hd, C = s.H * s.exp, E = s.H * (1 + static_cast<int64_t>(s.cat.size()));
  put(m, rng, "enc.input_linear.weight", {2 * s.M, H}, 0.3);
  put(m, rng, "enc.input_linear.bias", {H}, 0.1);
  put(m, rng, "enc.ctc_proj.weight", {H, s.O}, 0.3);
  put(m, rng, "enc.ctc_proj.bias", {s.O}, 0.1);
  put(m, rng, "enc.ctc_bypass.weight", {s.O, H}, 0.3);
  put(m, rng, "enc.ctc_bypass.bias", {H}, 0.1);
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
      put(m, rng, p + n + ".weight", {H}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {H}, 0.1);
    }
    for (const char* f : {"ff1", "ff2"}) {
      put(m, rng, p + f + ".up.weight", {H, H * s.mult}, 0.3);
      put(m, rng, p + f + ".up.bias", {H * s.mult}, 0.1);
      put(m, rng, p + f + ".down.weight", {H * s.mult, H}, 0.3);
      put(m, rng, p + f + ".down.bias", {H}, 0.1);
    }
    put(m, rng, p + "attn.q.weight", {H, A}, 0.3);
    // Keys and values share one matrix, so its output is twice A, 16 by default, while the query
    // above has A = heads * hd = 8.
    put(m, rng, p + "attn.kv.weight", {H, 2 * A}, 0.3);
    put(m, rng, p + "attn.out.weight", {A, H}, 0.3);
    put(m, rng, p + "attn.out.bias", {H}, 0.1);
    // One row for each relative offset from -maxpos to maxpos, so 9 rows of head width for maxpos
    // = 4.
    put(m, rng, p + "attn.rel_pos_emb.weight", {s.hd, 2 * s.maxpos + 1}, 0.3);
    // Puts out 2 * C = 32 channels where the depthwise step takes C = 16, because the gated unit
    // between them uses up half.
    put(m, rng, p + "conv.pointwise1.weight", {1, H, 2 * C}, 0.3);
    put(m, rng, p + "conv.pointwise1.bias", {2 * C}, 0.1);
    put(m, rng, p + "conv.depthwise.weight", {s.K, 1, C}, 0.3);
    put(m, rng, p + "conv.bn.weight", {C}, 0.1, 1.0);
    put(m, rng, p + "conv.bn.bias", {C}, 0.1);
    put(m, rng, p + "conv.bn.running_mean", {C}, 0.1);
    put(m, rng, p + "conv.bn.running_var", {C}, 0.1, 1.0);
    put(m, rng, p + "conv.pointwise2.weight", {1, C, H}, 0.3);
    put(m, rng, p + "conv.pointwise2.bias", {H}, 0.1);
  }
  // The 3 is a literal that equals window / down = 6 / 2. A Spec that changes either field has to
  // keep that ratio.
  put(m, rng, "proj.query", {s.P, 3, 1}, 0.5);
  put(m, rng, "proj.linear.weight", {s.P, s.D}, 0.3);
  put(m, rng, "proj.linear.bias", {s.D}, 0.1);
  put(m, rng, "proj.qformer.final_norm.weight", {s.P}, 0.1, 1.0);
  put(m, rng, "proj.qformer.final_norm.bias", {s.P}, 0.1);
  for (int i = 0; i < s.Players; ++i) {
    const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
    for (const char* a : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.out"}) {
      put(m, rng, p + a + ".weight", {s.P, s.P}, 0.3);
      put(m, rng, p + a + ".bias", {s.P}, 0.1);
    }
    // Only these two read encoder output, so their input width is E; the other attention layers of
    // the block stay at P.
    for (const char* a : {"cross_attn.k", "cross_attn.v"}) {
      put(m, rng, p + a + ".weight", {E, s.P}, 0.3);
      put(m, rng, p + a + ".bias", {s.P}, 0.1);
    }
    for (const char* n : {"norm_self_attn", "norm_cross_attn", "norm_ffn"}) {
      put(m, rng, p + n + ".weight", {s.P}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {s.P}, 0.1);
    }
    put(m, rng, p + "ffn.up.weight", {s.P, s.PI}, 0.3);
    put(m, rng, p + "ffn.up.bias", {s.PI}, 0.1);
    put(m, rng, p + "ffn.down.weight", {s.PI, s.P}, 0.3);
    put(m, rng, p + "ffn.down.bias", {s.P}, 0.1);
  }
  // Q and KV differ because query heads share key and value heads: 4 * 68 = 272 against 2 * 68 =
  // 136. Dh therefore has to be a multiple of Dkv.
  const int64_t D = s.D, V = static_cast<int64_t>(vocab().size()), Q = s.Dh * s.Dhd, KV = s.Dkv * s.Dhd;
  put(m, rng, "dec.token_embd.weight", {D, V}, 0.5);
  put(m, rng, "dec.output_norm.weight", {D}, 0.1, 1.0);
  put(m, rng, "dec.output.weight", {D, V}, 0.5);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    put(m, rng, p + "norm_attn.weight", {D}, 0.1, 1.0);
    put(m, rng, p + "norm_ffn.weight", {D}, 0.1, 1.0);
    put(m, rng, p + "attn.q.weight", {D, Q}, 0.1);
    put(m, rng, p + "attn.k.weight", {D, KV}, 0.1);
    put(m, rng, p + "attn.v.weight", {D, KV}, 0.1);
    put(m, rng, p + "attn.o.weight", {Q, D}, 0.1);
    put(m, rng, p + "ffn.gate.weight", {D, s.I}, 0.1);
    put(m, rng, p + "ffn.up.weight", {D, s.I}, 0.1);
    put(m, rng, p + "ffn.down.weight", {s.I, D}, 0.1);
  }
  return m;
}

// The last layer's feed-forward turns token t into next[t] (the end token
// elsewhere); attention adds nothing and the head reads the one-hot rows.
inline void spell(WeightMap& m, const Spec& s, const std::map<int32_t, int32_t>& next) {
  // One-hot rows need a hidden size no smaller than the vocabulary, 272 against 266 by default, so
  // a Spec with a smaller D does not go with spell.
  cohere::test::spell_lm(m, s.Ld, s.D, s.I, static_cast<int64_t>(vocab().size()), next, kEos, true);
}

// "hello [T:45] world [T:82]" after the prompt's ':'.
inline const std::map<int32_t, int32_t> kTimedHelloWorld = {
    {':', kHello}, {kHello, kT45}, {kT45, kWorld}, {kWorld, kT82}, {kT82, kEos}};

inline void set_keys(gguf_context* g, const Spec& s) {
  // Takes int so Spec fields pass without casts at each call; a negative value would wrap to a
  // huge unsigned one.
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  auto str = [&](const char* k, const char* v) { gguf_set_val_str(g, k, v); };
  str("general.architecture", "granite_speech");
  gguf_set_val_bool(g, "stt.capability.word_timestamps", true);
  gguf_set_val_bool(g, "stt.capability.speaker_diarization", true);
  u32("stt.granite.encoder.n_layers", s.layers);
  u32("stt.granite.encoder.hidden", s.H);
  u32("stt.granite.encoder.n_heads", s.heads);
  u32("stt.granite.encoder.head_dim", s.hd);
  // Twice the mel count, 16 for M = 8, to agree with the first dimension of
  // enc.input_linear.weight.
  u32("stt.granite.encoder.input_dim", 2 * s.M);
  u32("stt.granite.encoder.output_dim", s.O);
  u32("stt.granite.encoder.feedforward_mult", s.mult);
  u32("stt.granite.encoder.conv_kernel_size", s.K);
  u32("stt.granite.encoder.conv_expansion", s.exp);
  u32("stt.granite.encoder.max_pos_emb", s.maxpos);
  u32("stt.granite.encoder.context_size", s.ctx);
  // The array is handed over as raw memory, so the GGUF type must stay in step with the int32_t
  // elements of cat.
  gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, s.cat.data(), s.cat.size());
  u32("stt.granite.projector.n_layers", s.Players);
  u32("stt.granite.projector.hidden", s.P);
  u32("stt.granite.projector.intermediate", s.PI);
  u32("stt.granite.projector.n_heads", s.Pheads);
  // The same sum as E in make_weights; change the two together.
  u32("stt.granite.projector.encoder_hidden_size", s.H * (1 + static_cast<int>(s.cat.size())));
  u32("stt.granite.projector.cross_attn_frequency", 1);
  str("stt.granite.projector.hidden_act", "gelu");
  f32("stt.granite.projector.layer_norm_eps", 1e-12f);
  u32("stt.granite.projector.max_pos_emb", 2048);
  str("stt.granite.projector.position_embedding_type", "absolute");
  u32("stt.granite.decoder.n_layers", s.Ld);
  u32("stt.granite.decoder.hidden_size", s.D);
  u32("stt.granite.decoder.intermediate_size", s.I);
  u32("stt.granite.decoder.n_heads", s.Dh);
  u32("stt.granite.decoder.n_kv_heads", s.Dkv);
  u32("stt.granite.decoder.head_dim", s.Dhd);
  str("stt.granite.decoder.hidden_act", "silu");
  f32("stt.granite.decoder.rms_norm_eps", 1e-5f);
  f32("stt.granite.decoder.rope_theta", 10000.0f);
  u32("stt.granite.decoder.max_position_embeddings", s.max_pos);
  u32("stt.granite.decoder.vocab_size", static_cast<int>(vocab().size()));
  f32("stt.granite.decoder.embedding_multiplier", s.emb);
  f32("stt.granite.decoder.logits_scaling", s.logits);
  f32("stt.granite.decoder.attention_multiplier", s.attn);
  f32("stt.granite.decoder.residual_multiplier", s.residual);
  // The id of "<|audio|>", the first entry after the 256 bytes in vocab().
  u32("stt.granite.audio_token_id", 256);
  u32("stt.granite.downsample_rate", s.down);
  u32("stt.granite.window_size", s.window);
  transcribe::test::set_mel_keys(g, {.num_mels = s.M, .n_fft = 512, .normalize = "per_utterance"});
  str("tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  // The only merge gives "xy", which vocab() lacks, and none leads from letters to "hello". Text
  // encoded by these merges thus stays one token per byte, including the ':' that starts
  // kTimedHelloWorld.
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"x y"});
  // Generation ends on "<|eos|>", id 265, the token spell falls back to, and not on
  // "<|end_of_text|>", id 257.
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// The lambda copies s, so the returned function stays valid after the caller's Spec is gone. edit
// may be left empty.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

}  // namespace transcribe::granite::test
