// Tiny Canary models: Cohere's test encoder and decoder layers under
// Canary's names, its own head, special-token keys and language table.
#pragma once

#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"

namespace transcribe::canary::test {

using cohere::test::Spec;
using cohere::test::WeightMap;

// Builds tiny Canary models by reusing Cohere's test encoder, decoder layers and
// position-following trick under Canary's tensor names, then adding a head of its own and Canary's
// keys. These names go both to the code that creates the layers and to the code that silences
// them; if the two differed, the layers would keep their random output. The Spec is Cohere's own
// type, so argument-dependent lookup also finds Cohere's functions of the same names, and calls
// with default arguments must be qualified. Weights and keys must be built with the same Spec and
// the same `proj`.
inline constexpr cohere::test::DecoderNames kNames{"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down"};

// Ids are indices into vocab(). The default H is 16 and follow_positions can only ask for ids
// below H, so the tokens a decoder writes, up to kI = 15, come before the padding and filler ones.
enum Tok : int32_t {
  kSot, kCtx, kEmo, kEn, kDe, kTranscribe, kTranslate, kPnc, kNoPnc, kNoItn, kNoTs, kNoDiar, kEot, kSpk, kH, kI,
  kPad, kMark, kX18, kX19
};
inline std::vector<std::string> vocab() {
  return {"<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>", "<|en|>", "<|de|>", "<|transcribe|>",
          "<|translate|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|endoftext|>",
          "<|spk|>", "\xE2\x96\x81h", "i", "<pad>", "\xE2\x96\x81", "x18", "x19"};
}

// Without `proj` the encoder's D-wide rows have no projection to H, while the cross-attention
// weights stay H by H, so the Spec must then have D equal to H.
inline WeightMap make_weights(const Spec& s, bool proj = true, uint32_t seed = 9) {
  WeightMap m;
  whisper::test::Lcg rng{seed};
  cohere::test::put_encoder(m, rng, s);
  const int64_t H = s.H, V = static_cast<int64_t>(vocab().size());
  if (proj) {
    cohere::test::put(m, rng, "enc.proj.weight", {s.D, H}, 0.3);
    cohere::test::put(m, rng, "enc.proj.bias", {H}, 0.1);
  }
  cohere::test::put(m, rng, "dec.embed.token.weight", {H, V}, 0.5);
  cohere::test::put(m, rng, "dec.embed.pos_enc", {H, s.S}, 0.5);
  cohere::test::put(m, rng, "dec.embed.norm.weight", {H}, 0.1, 1.0);
  cohere::test::put(m, rng, "dec.embed.norm.bias", {H}, 0.1);
  cohere::test::put_decoder_layers(m, rng, H, s.I, s.Ld, kNames);
  cohere::test::put(m, rng, "dec.norm.weight", {H}, 0.1, 1.0);
  cohere::test::put(m, rng, "dec.norm.bias", {H}, 0.1);
  cohere::test::put(m, rng, "dec.head.weight", {H, V}, 0.5);
  cohere::test::put(m, rng, "dec.head.bias", {V}, 0.1);
  return m;
}

// The decoder writes next[p] after position p, end-of-text elsewhere.
inline void follow_positions(WeightMap& m, const Spec& s, const std::map<int, int32_t>& next) {
  // kEot is passed because Cohere's default end-of-text id is 10, which is kNoTs in this
  // vocabulary.
  cohere::test::follow_positions(m, s, next, kNames, "dec.norm", kEot);
  // Canary's head is a tensor of its own, still random at this point. Copying the table after it
  // was made one-hot lets the head read the position's token back: with H 16 the wanted token
  // scores about 0.19, ids 16 to 19 score 0 and the others about -0.01.
  m["dec.head.weight"] = m["dec.embed.token.weight"];
}

// A decoder that writes " h<|spk|>i" after the prompt.
inline WeightMap spelling(const Spec& s) {
  // Qualified, since a plain make_weights(s) would be ambiguous with Cohere's.
  auto w = canary::test::make_weights(s);
  // Fits a prompt of five tokens: its last one, at position 4, asks for kH, positions 5 and 6 for
  // kSpk and kI, and from 7 on the answer is end-of-text. A prompt of another length shifts what
  // is written.
  canary::test::follow_positions(w, s, {{4, kH}, {5, kSpk}, {6, kI}});
  return w;
}

inline void set_keys(gguf_context* g, const Spec& s, const char* format = "canary", bool proj = true) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  cohere::test::set_keys(g, s);  // the front end and the tokenizer, then Canary's own keys
  gguf_set_val_str(g, "general.architecture", "canary");
  u32("stt.canary.encoder.n_layers", s.layers);
  u32("stt.canary.encoder.d_model", s.D);
  u32("stt.canary.encoder.n_heads", s.Hd);
  u32("stt.canary.encoder.d_ff", s.F);
  u32("stt.canary.encoder.conv_kernel", s.K);
  u32("stt.canary.encoder.subsampling_factor", 8);
  u32("stt.canary.encoder.subsampling_channels", s.C);
  u32("stt.canary.encoder.pos_emb_max_len", s.pos_max);
  u32("stt.canary.decoder.n_layers", s.Ld);
  u32("stt.canary.decoder.d_model", s.H);
  u32("stt.canary.decoder.n_heads", s.heads);
  u32("stt.canary.decoder.d_ff", s.I);
  u32("stt.canary.decoder.max_position", s.S);
  u32("stt.canary.decoder.vocab_size", static_cast<int>(vocab().size()));
  gguf_set_val_str(g, "stt.canary.decoder.activation", s.activation.c_str());
  gguf_set_val_bool(g, "stt.canary.decoder.encoder_decoder_proj", proj);
  gguf_set_val_str(g, "stt.canary.tokenizer.prompt_format", format);
  const std::pair<const char*, int32_t> specials[] = {
      {"startoftranscript_id", kSot}, {"startofcontext_id", kCtx}, {"endoftext_id", kEot}, {"pad_id", kPad},
      {"transcribe_id", kTranscribe}, {"translate_id", kTranslate}, {"pnc_id", kPnc},      {"nopnc_id", kNoPnc},
      {"noitn_id", kNoItn},           {"notimestamp_id", kNoTs},     {"nodiarize_id", kNoDiar}};
  // Each name becomes a key such as stt.canary.special.pad_id, holding the token's id as a signed
  // integer.
  for (const auto& [name, id] : specials) gguf_set_val_i32(g, (std::string("stt.canary.special.") + name).c_str(), id);
  // Each code listed here has its own lang.<code>_id key below; a new language needs both, and a
  // token in vocab().
  whisper::test::set_str_array(g, "stt.canary.tokenizer.lang_codes", {"en", "de"});
  gguf_set_val_i32(g, "stt.canary.special.lang.en_id", kEn);
  gguf_set_val_i32(g, "stt.canary.special.lang.de_id", kDe);
  // Cohere's two layer counts are taken out again; its other stt.cohere keys stay in the file.
  for (const char* k : {"stt.cohere.encoder.n_layers", "stt.cohere.decoder.n_layers"}) gguf_remove_key(g, k);
  // Replaces the 16 Cohere tokens set above with Canary's 20; the types and the end-of-text id
  // must follow, as they are indexed by the new ids.
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(vocab().size(), 1);
  // The loop relies on kSot to kSpk being consecutive. kPad lies past the text pieces kH and kI,
  // so it is marked by itself.
  for (int32_t t = kSot; t <= kSpk; ++t) types[static_cast<size_t>(t)] = 3;
  types[kPad] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEot);
}

}  // namespace transcribe::canary::test
