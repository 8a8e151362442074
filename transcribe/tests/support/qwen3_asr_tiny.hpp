// Tiny Qwen3-ASR models written with ggml's GGUF writer: a seeded audio
// encoder over 8 mel bins and a decoder that can be made to "spell": its
// attention adds nothing and its feed-forward maps each token to the next.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/mel_keys.hpp"

namespace transcribe::qwen3_asr::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Makes small Qwen3-ASR models as a weight map plus a callback that writes the matching GGUF keys.
// Both sides are derived from the same `Spec` and the same `vocab()`, so a size changed there
// reaches tensor shapes and metadata together. `make_weights` gives a seeded random model, and
// `spelling` goes on to overwrite decoder weights so that each token leads to a chosen next one.
// `keys` wraps `set_keys` with a test's own changes.
struct Spec {
  int D = 8, heads = 2, F = 16, M = 8, C = 2, layers = 2, window = 8;  // encoder
  int H = 32, n_heads = 2, n_kv = 1, hd = 8, I = 32, Ld = 2, max_pos = 1024;
};

// The values are positions in `vocab()`, whose first 14 entries must keep this order; kHallo is
// 13.
enum Tok : int32_t {
  kImStart, kImEnd, kNl, kSystem, kUser, kAssistant, kAudioStart, kAudioPad, kAudioEnd, kEos, kAsrText, kLanguage,
  kGerman, kHallo
};
inline std::vector<std::string> vocab() {
  // In GPT-2's byte-level alphabet the bytes C4 8A stand for a newline and C4 A0 for a space.
  std::vector<std::string> v = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user", "assistant",
                                "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>", "<|endoftext|>", "<asr_text>",
                                "language", "\xC4\xA0German", "Hallo"};
  // Ids 14 to 24 are single symbols, enough to spell "language English" letter by letter. Padding
  // then takes ids 25 to 31, which makes V equal to the default H of 32, the most that `spell` can
  // handle.
  for (const char* c : {"l", "a", "n", "g", "u", "e", "\xC4\xA0", "E", "i", "s", "h"}) v.push_back(c);
  while (v.size() < 32) v.push_back("<pad" + std::to_string(v.size()) + ">");
  return v;
}

inline WeightMap make_weights(const Spec& s, uint32_t seed = 5) {
  WeightMap m;
  Lcg rng{seed};
  // M3 is the number of mel bins after three halvings that round up. M = 8 gives 4, 2, 1, and M =
  // 10 gives 5, 3, 2; the remainder term does the rounding of the last step. The projection below
  // thus takes C * M3 = 2 inputs by default.
  const int64_t D = s.D, C = s.C, M3 = ((s.M + 1) / 2 + 1) / 2 / 2 + (((s.M + 1) / 2 + 1) / 2) % 2;
  const int64_t H = s.H, V = static_cast<int64_t>(vocab().size());
  put(m, rng, "enc.conv.0.weight", {3, 3, 1, C}, 0.4);
  put(m, rng, "enc.conv.0.bias", {C}, 0.1);
  // Each filter here reads all C channels, where the first layer has a single input channel.
  put(m, rng, "enc.conv.1.weight", {3, 3, C, C}, 0.4);
  put(m, rng, "enc.conv.1.bias", {C}, 0.1);
  put(m, rng, "enc.conv.2.weight", {3, 3, C, C}, 0.4);
  put(m, rng, "enc.conv.2.bias", {C}, 0.1);
  put(m, rng, "enc.conv_out.weight", {C * M3, D}, 0.4);
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_attn", "norm_ffn"}) {
      put(m, rng, p + n + ".weight", {D}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {D}, 0.1);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      put(m, rng, p + "attn." + a + ".weight", {D, D}, 0.3);
      put(m, rng, p + "attn." + a + ".bias", {D}, 0.1);
    }
    put(m, rng, p + "ffn.fc1.weight", {D, s.F}, 0.3);
    put(m, rng, p + "ffn.fc1.bias", {s.F}, 0.1);
    put(m, rng, p + "ffn.fc2.weight", {s.F, D}, 0.2);
    put(m, rng, p + "ffn.fc2.bias", {D}, 0.1);
  }
  put(m, rng, "enc.ln_post.weight", {D}, 0.1, 1.0);
  put(m, rng, "enc.ln_post.bias", {D}, 0.1);
  put(m, rng, "enc.proj1.weight", {D, D}, 0.3);
  put(m, rng, "enc.proj1.bias", {D}, 0.1);
  // The last projection goes from the encoder width to the decoder width H, so audio vectors are
  // as long as token embeddings. The `output_dim` key must give the same number.
  put(m, rng, "enc.proj2.weight", {D, H}, 0.3);
  put(m, rng, "enc.proj2.bias", {H}, 0.1);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  // Query width is 2 * 8 = 16 and key/value width 1 * 8 = 8, since one key/value head serves both
  // query heads.
  const int64_t Q = s.n_heads * s.hd, K = s.n_kv * s.hd;
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    cohere::test::put_lm_layer(m, rng, p, H, Q, K, s.I, s.hd);
  }
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  return m;
}

// Attention writes nothing and each layer's feed-forward turns token t into
// next[t] (end of text elsewhere); I = H >= V.
inline void spell(WeightMap& m, const Spec& s, const std::map<int32_t, int32_t>& next) {
  // Each of the Ld layers is covered, because a layer left with random weights would disturb the
  // mapping.
  cohere::test::spell_lm(m, s.Ld, s.H, s.I, static_cast<int64_t>(vocab().size()), next, kEos, false);
}

// From a newline token the decoder says "language", " German", "<asr_text>", "Hallo" and then
// stops. The last entry states what the default for unlisted tokens would give as well.
inline const std::map<int32_t, int32_t> kSaysGerman = {
    {kNl, kLanguage}, {kLanguage, kGerman}, {kGerman, kAsrText}, {kAsrText, kHallo}, {kHallo, kEos}};

inline WeightMap spelling(const Spec& s, std::map<int32_t, int32_t> next = kSaysGerman) {
  WeightMap w = make_weights(s);
  // The script must come second, as it replaces some of the seeded decoder values.
  spell(w, s, next);
  return w;
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "qwen3_asr");
  u32("stt.qwen3_asr.encoder.n_layers", s.layers);
  u32("stt.qwen3_asr.encoder.d_model", s.D);
  u32("stt.qwen3_asr.encoder.n_heads", s.heads);
  u32("stt.qwen3_asr.encoder.ffn_dim", s.F);
  u32("stt.qwen3_asr.encoder.num_mel_bins", s.M);
  u32("stt.qwen3_asr.encoder.downsample_hidden", s.C);
  u32("stt.qwen3_asr.encoder.output_dim", s.H);
  u32("stt.qwen3_asr.encoder.max_source_positions", 1500);
  u32("stt.qwen3_asr.encoder.n_window", s.window);
  u32("stt.qwen3_asr.encoder.n_window_infer", 400);
  u32("stt.qwen3_asr.encoder.conv_chunksize", 500);
  gguf_set_val_str(g, "stt.qwen3_asr.encoder.activation", "gelu");
  u32("stt.qwen3_asr.decoder.n_layers", s.Ld);
  u32("stt.qwen3_asr.decoder.hidden_size", s.H);
  u32("stt.qwen3_asr.decoder.intermediate_size", s.I);
  u32("stt.qwen3_asr.decoder.n_heads", s.n_heads);
  u32("stt.qwen3_asr.decoder.n_kv_heads", s.n_kv);
  u32("stt.qwen3_asr.decoder.head_dim", s.hd);
  gguf_set_val_str(g, "stt.qwen3_asr.decoder.hidden_act", "silu");
  gguf_set_val_f32(g, "stt.qwen3_asr.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.qwen3_asr.decoder.rope_theta", 1000000.0f);
  // The three sections must add up to half the head size: for hd = 8 they are 2 + 1 + 1 = 4. The
  // head size must be above 4 for the first to stay positive.
  u32("stt.qwen3_asr.decoder.rope_mrope_section_t", s.hd / 2 - 2);
  u32("stt.qwen3_asr.decoder.rope_mrope_section_h", 1);
  u32("stt.qwen3_asr.decoder.rope_mrope_section_w", 1);
  u32("stt.qwen3_asr.decoder.max_position_embeddings", s.max_pos);
  // Taken from the list itself, so it agrees with the embedding's row count when tokens are added.
  u32("stt.qwen3_asr.decoder.vocab_size", static_cast<int>(vocab().size()));
  u32("stt.qwen3_asr.audio_token_id", kAudioPad);
  u32("stt.qwen3_asr.audio_start_token_id", kAudioStart);
  u32("stt.qwen3_asr.audio_end_token_id", kAudioEnd);
  transcribe::test::set_mel_keys(g, {.num_mels = s.M});
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(vocab().size(), 1);
  // "<asr_text>" is not in this list and keeps type 1 like the plain text tokens, despite its
  // angle brackets.
  for (int32_t t : {kImStart, kImEnd, kAudioStart, kAudioPad, kAudioEnd, kEos}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  // A merge rule is two symbols with a space between them: here the space mark and "G".
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"\xC4\xA0 G"});
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// The keys of `s`, then `edit`.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  // The spec is captured by value, so the returned function can be called after the caller's
  // `Spec` is gone.
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

}  // namespace transcribe::qwen3_asr::test
