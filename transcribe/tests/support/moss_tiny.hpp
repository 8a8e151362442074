// Tiny MOSS models written with ggml's GGUF writer: one layer each side and
// a decoder that can be scripted to write a fixed transcript.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/mel_keys.hpp"

namespace transcribe::moss::test {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// One layer each side, width 8, merge 2, one key/value head of width 4.
constexpr int D = 8, F = 16, M = 8, H = 8, I = 8, hd = 4;
// The ids are positions in `vocab()`, so the two lists must keep the same order, and V must equal
// their common length. For example, kTurn1 is 5 and names "[0.00][S1]Hello.".
enum Tok : int32_t { kEos, kAudio, kP1, kP2, kS1, kTurn1, kTurn2, kTurn3 };
constexpr int V = 8;

// The last entry opens with bytes C4 A0, the GPT-2 byte-level spelling of a space, so tokens 6 and
// 7 join as "[0.40][S2]Hi there.[0.95]".
inline std::vector<std::string> vocab() {
  return {"<eos>", "<audio>", "<p1>", "<p2>", "<s1>", "[0.00][S1]Hello.", "[0.40][S2]Hi", "\xC4\xA0there.[0.95]"};
}

// One generator is handed through all the calls, so a seed stands for one whole set of weights.
inline WeightMap make_weights(uint32_t seed = 3) {
  WeightMap m;
  Lcg rng{seed};
  cohere::test::put_whisper_encoder(m, rng, D, M, F, 1500, "enc.final_norm");
  // ggml lists the input width first. Two merged frames of width 8 give 16 inputs, which has to
  // match the `input_dim` key.
  put(m, rng, "adaptor.fc1.weight", {2 * D, H}, 0.3);
  put(m, rng, "adaptor.fc1.bias", {H}, 0.1);
  put(m, rng, "adaptor.fc2.weight", {H, H}, 0.3);
  put(m, rng, "adaptor.fc2.bias", {H}, 0.1);
  put(m, rng, "adaptor.norm_out.weight", {H}, 0.1, 1.0);
  put(m, rng, "adaptor.norm_out.bias", {H}, 0.1);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  // The two query heads need 2 * 4 = 8 columns, while the single key/value head needs 4.
  // `set_keys` states the same split as 2 heads, 1 key/value head and head size 4.
  cohere::test::put_lm_layer(m, rng, "dec.blocks.0.", H, 2 * hd, hd, I, hd);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  return m;
}

// Attention writes nothing; the feed-forward turns token t into next[t].
inline WeightMap scripted(const std::map<int32_t, int32_t>& next) {
  // The script goes over a complete seeded model, so the encoder and adaptor still run on ordinary
  // weights while the decoder's answer is fixed.
  WeightMap m = make_weights();
  cohere::test::spell_lm(m, 1, H, I, V, next, kEos, false);
  return m;
}

// The chain starts at kS1, the last prompt token, and runs 4 -> 5 -> 6 -> 7. kTurn3 has no entry,
// so the transcript ends there through the kEos default given to `spell_lm`.
inline const std::map<int32_t, int32_t> kTurns = {{kS1, kTurn1}, {kTurn1, kTurn2}, {kTurn2, kTurn3}};

inline void set_keys(gguf_context* g) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  // GGUF copies the array into the context, so the by-value vector may die when the lambda
  // returns.
  auto ids = [&](const char* k, std::vector<int32_t> v) { gguf_set_arr_data(g, k, GGUF_TYPE_INT32, v.data(), v.size()); };
  gguf_set_val_str(g, "general.architecture", "moss");
  u32("stt.moss.encoder.n_layers", 1);
  u32("stt.moss.encoder.d_model", D);
  u32("stt.moss.encoder.n_heads", 2);
  u32("stt.moss.encoder.ffn_dim", F);
  u32("stt.moss.encoder.num_mel_bins", M);
  u32("stt.moss.encoder.max_source_positions", 1500);
  gguf_set_val_str(g, "stt.moss.encoder.activation", "gelu");
  u32("stt.moss.adaptor.input_dim", 2 * D);
  u32("stt.moss.audio_merge_size", 2);
  u32("stt.moss.decoder.n_layers", 1);
  u32("stt.moss.decoder.hidden_size", H);
  u32("stt.moss.decoder.intermediate_size", I);
  u32("stt.moss.decoder.n_heads", 2);
  u32("stt.moss.decoder.n_kv_heads", 1);
  u32("stt.moss.decoder.head_dim", hd);
  gguf_set_val_str(g, "stt.moss.decoder.hidden_act", "silu");
  gguf_set_val_f32(g, "stt.moss.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.moss.decoder.rope_theta", 1000000.0f);
  u32("stt.moss.decoder.max_position_embeddings", 4096);
  u32("stt.moss.decoder.vocab_size", V);
  u32("stt.moss.audio_token_id", kAudio);
  gguf_set_val_f32(g, "stt.moss.audio_tokens_per_second", 25.0f);
  u32("stt.moss.time_marker_every_seconds", 30);
  ids("stt.moss.prompt_prefix_tokens", {kP1, kP2});
  ids("stt.moss.prompt_suffix_tokens", {kS1});
  // Ten entries are needed but the vocabulary has only eight ids, so the last two start again at 0
  // and 1 to stay below V.
  ids("stt.moss.digit_tokens", {0, 1, 2, 3, 4, 5, 6, 7, 0, 1});
  transcribe::test::set_mel_keys(g, {.num_mels = M});
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(V, 1);
  // The five marker tokens get type 3; the three turn tokens keep 1, as they carry the text.
  for (int32_t t : {kEos, kAudio, kP1, kP2, kS1}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

// `edit` is for a test that needs to change or add single keys; left empty, the model has just the
// defaults.
inline std::function<void(gguf_context*)> keys(std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([](gguf_context* g) { set_keys(g); }, std::move(edit));
}

}  // namespace transcribe::moss::test
