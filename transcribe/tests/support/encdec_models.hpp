// Random F16 Cohere ASR and Canary models of real size (see run_bench.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include "support/canary_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/random_gguf.hpp"

namespace transcribe::bench::encdec_models {

namespace ct = transcribe::cohere::test;
namespace kt = transcribe::canary::test;

constexpr int32_t kSamples = 16000 * 30;
// Sizes the embedding, the output head and its bias, the token list and the token types alike;
// these must agree for a file to be consistent.
constexpr int64_t kVocab = 16384;

// The two families differ only in their layer counts; the widths are common to both.
inline ct::Spec full_size(int enc_layers, int dec_layers) {
  ct::Spec s;
  s.D = 1024, s.Hd = 8, s.F = 4096, s.K = 9, s.C = 256, s.layers = enc_layers;
  s.H = 1024, s.heads = 8, s.I = 4096, s.Ld = dec_layers, s.S = 1024, s.pos_max = 5000;
  return s;
}

// The vocabulary: a family's named pieces first, then fillers up to kVocab.
inline std::vector<std::string> big_vocab(std::vector<std::string> named) {
  // Starts after the named pieces, so their ids stay as the family defined them. The list must not
  // exceed kVocab, or it would outgrow the type array in set_vocab.
  for (auto i = static_cast<int64_t>(named.size()); i < kVocab; ++i) named.push_back("\xE2\x96\x81t" + std::to_string(i));
  return named;
}

// Ids 0 to n_control - 1 get type 3 (control) and the rest type 1 (normal). Callers pass the last
// control id plus one, and n_control may not exceed kVocab.
inline void set_vocab(gguf_context* g, const std::vector<std::string>& named, int32_t n_control) {
  transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", big_vocab(named));
  std::vector<int32_t> types(static_cast<size_t>(kVocab), 1);
  for (int32_t t = 0; t < n_control; ++t) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

inline transcribe::parakeet::test::WeightMap shapes(const ct::WeightMap& w) {
  transcribe::parakeet::test::WeightMap out;
  for (const auto& [name, t] : w) out[name] = {t.ne, {}};
  return out;
}

// Lists the tensors by shape under the family's names, then hands the shapes and a key writer to
// write_random_f16 and returns the path. The encoder and decoder layers come from shared helpers;
// the name table picks the decoder's naming.
inline std::string write_model(bool canary) {
  const ct::Spec s = canary ? full_size(32, 4) : full_size(24, 8);
  // Stays raised through all the put calls below, so none of the tensors needs memory for its
  // values.
  ct::g_shapes_only = true;
  ct::WeightMap w;
  transcribe::whisper::test::Lcg rng{1};
  ct::put_encoder(w, rng, s);
  const int64_t H = s.H;
  ct::put(w, rng, canary ? "enc.proj.weight" : "enc_dec_proj.weight", {s.D, H}, 0);
  ct::put(w, rng, canary ? "enc.proj.bias" : "enc_dec_proj.bias", {H}, 0);
  ct::put(w, rng, "dec.embed.token.weight", {H, kVocab}, 0);
  ct::put(w, rng, "dec.embed.pos_enc", {H, s.S}, 0);
  ct::put(w, rng, "dec.embed.norm.weight", {H}, 0);
  ct::put(w, rng, "dec.embed.norm.bias", {H}, 0);
  ct::put_decoder_layers(w, rng, H, s.I, s.Ld, canary ? kt::kNames : ct::kCohereNames);
  const std::string final_norm = canary ? "dec.norm" : "dec.final_norm";
  ct::put(w, rng, final_norm + ".weight", {H}, 0);
  ct::put(w, rng, final_norm + ".bias", {H}, 0);
  // Only Canary gets an output matrix of its own; the Cohere file carries just the head's bias
  // beside the token embedding.
  if (canary) ct::put(w, rng, "dec.head.weight", {H, kVocab}, 0);
  ct::put(w, rng, canary ? "dec.head.bias" : "head.bias", {kVocab}, 0);
  ct::g_shapes_only = false;
  const std::string path = ct::temp_path(canary ? "bench_canary.gguf" : "bench_cohere.gguf");
  // Capturing by reference works here because s and canary outlive the call.
  transcribe::bench::write_random_f16(path, shapes(w), [&](gguf_context* g) {
    if (canary) {
      kt::set_keys(g, s, "canary", true);
      // Follows set_keys, so that the real vocabulary size replaces the tiny one.
      gguf_set_val_u32(g, "stt.canary.decoder.vocab_size", static_cast<uint32_t>(kVocab));
      set_vocab(g, kt::vocab(), kt::kSpk + 1);
    } else {
      ct::set_keys(g, s);
      set_vocab(g, ct::vocab(), ct::kEot + 1);
    }
  });
  return path;
}

}  // namespace transcribe::bench::encdec_models
