// Tiny Voxtral models written with ggml's GGUF writer: one-second windows,
// one layer each side, and a decoder that can be made to answer each prompt
// with a fixed word.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/mel_keys.hpp"

namespace transcribe::voxtral::test {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// One-second windows: 100 frames, 50 encoder positions, 25 audio tokens each.
constexpr int D = 8, F = 16, M = 8, Te = 50, d = 2, H = 32, I = 32, hd = 4;
// The values index into vocab(), so this order must match the first fifteen strings there: kBos is
// 0 for "<s>", kHello is 7 for "Hello" and kE is 14 for "e". Moving a name or a string alone makes
// the prompts and answers point at other words.
enum Tok : int32_t { kBos, kEos, kInst, kBeginAudio, kInstEnd, kTranscribe, kAudio, kHello, kBonjour, kL, kA, kN, kG,
                     kColon, kE };
constexpr int V = 32;

inline std::vector<std::string> vocab() {
  // The 26 strings written out take ids 0 to 25, and the loop below fills up to V with "<pad26>"
  // to "<pad31>". The padded names differ from one another, so no two pieces are equal. "\xC4\xA0"
  // is the byte-level spelling of a space.
  std::vector<std::string> v = {"<s>", "</s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]",
                                "Hello", "Bonjour", "l", "a", "n", "g", ":", "e",
                                "T", "r", "s", "t", "\xC4\xA0", "h", "i", "o", "G", "m", "."};
  while (v.size() < static_cast<size_t>(V)) v.push_back("<pad" + std::to_string(v.size()) + ">");
  return v;
}

inline WeightMap make_weights(uint32_t seed = 4) {
  WeightMap m;
  Lcg rng{seed};
  cohere::test::put_whisper_encoder(m, rng, D, M, F, Te, "enc.ln_post");
  // The input is D * d = 16 wide because two neighbouring encoder positions of 8 values are joined
  // into one audio token, which turns 50 positions into 25 tokens.
  put(m, rng, "proj.linear_1.weight", {D * d, H}, 0.3);
  put(m, rng, "proj.linear_2.weight", {H, H}, 0.3);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  put(m, rng, "dec.output.weight", {H, V}, 0.5);
  // Two query heads of hd = 4 need 8 values while one head serves keys and values. The head size
  // is set on its own and is not H / 2 = 16, so the head_dim key has to be written as well.
  cohere::test::put_lm_layer(m, rng, "dec.blocks.0.", H, 2 * hd, hd, I);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  return m;
}

// Attention writes nothing; the feed-forward turns token t into next[t].
inline WeightMap answering(const std::map<int32_t, int32_t>& next) {
  // The random weights must exist first, since spell_lm then edits this map in place.
  WeightMap m = make_weights();
  cohere::test::spell_lm(m, 1, H, I, V, next, kEos, true);
  return m;
}

// "Hello" after "[TRANSCRIBE]", "Bonjour" after "[/INST]".
inline const std::map<int32_t, int32_t> kAnswers = {{kTranscribe, kHello}, {kInstEnd, kBonjour}};

inline void set_keys(gguf_context* g) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "voxtral");
  u32("stt.voxtral.encoder.n_layers", 1);
  u32("stt.voxtral.encoder.d_model", D);
  u32("stt.voxtral.encoder.n_heads", 2);
  u32("stt.voxtral.encoder.head_dim", D / 2);
  u32("stt.voxtral.encoder.ffn_dim", F);
  u32("stt.voxtral.encoder.num_mel_bins", M);
  u32("stt.voxtral.encoder.max_source_positions", Te);
  gguf_set_val_str(g, "stt.voxtral.encoder.activation", "gelu");
  u32("stt.voxtral.projector.downsample_factor", d);
  u32("stt.voxtral.projector.input_dim", D * d);
  gguf_set_val_str(g, "stt.voxtral.projector.hidden_act", "gelu");
  u32("stt.voxtral.decoder.n_layers", 1);
  u32("stt.voxtral.decoder.hidden_size", H);
  u32("stt.voxtral.decoder.intermediate_size", I);
  u32("stt.voxtral.decoder.n_heads", 2);
  u32("stt.voxtral.decoder.n_kv_heads", 1);
  u32("stt.voxtral.decoder.head_dim", hd);
  gguf_set_val_str(g, "stt.voxtral.decoder.hidden_act", "silu");
  gguf_set_val_f32(g, "stt.voxtral.decoder.rms_norm_eps", 1e-5f);
  gguf_set_val_f32(g, "stt.voxtral.decoder.rope_theta", 100000000.0f);
  u32("stt.voxtral.decoder.max_position_embeddings", 4096);
  u32("stt.voxtral.decoder.vocab_size", V);
  u32("stt.voxtral.audio_token_id", kAudio);
  transcribe::test::set_mel_keys(g, {.num_mels = M});
  // 16000 samples over 100 frames is 160 samples a frame. Te = 50 is half the frame count, so
  // these two keys and Te have to change together.
  u32("stt.frontend.n_samples", 16000);
  u32("stt.frontend.nb_max_frames", 100);
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(V, 1);
  // Type 3 marks control tokens, and the remaining ids keep type 1, the type of ordinary text.
  for (int32_t t : {kBos, kEos, kInst, kBeginAudio, kInstEnd, kTranscribe, kAudio}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  // The vocabulary has "l" and "a" but no "la", so this merge adds no piece of its own.
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"l a"});
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kBos);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

inline std::function<void(gguf_context*)> keys(std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([](gguf_context* g) { set_keys(g); }, std::move(edit));
}

}  // namespace transcribe::voxtral::test
