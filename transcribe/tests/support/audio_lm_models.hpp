// Random Q8_0 models of real size: MOSS, Voxtral Mini 3B and real-time Voxtral 4B.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include "support/moss_tiny.hpp"
#include "support/random_gguf.hpp"
#include "support/voxtral_realtime_tiny.hpp"
#include "support/voxtral_tiny.hpp"

namespace transcribe::bench::audio_lm_models {

using transcribe::parakeet::test::WeightMap;

// 30 seconds at 16 kHz, the same 480000 that the Voxtral keys declare as n_samples.
constexpr int32_t kSamples = 16000 * 30;

enum Family { kMoss, kVoxtral, kRealtime };

// Records a shape with no data. Dimensions are in ggml order, row width first, and a repeated name
// replaces the earlier shape.
inline void add(WeightMap& w, const std::string& name, std::vector<int64_t> ne) { w[name] = {std::move(ne), {}}; }

// For example, layer("dec", 3, "attn.q.weight") gives "dec.blocks.3.attn.q.weight".
inline std::string layer(const char* side, int l, const char* rest) {
  return std::string(side) + ".blocks." + std::to_string(l) + "." + rest;
}

// The Whisper-style encoder of MOSS and Voxtral: D wide, F feed-forward, M mels, P positions.
inline void whisper_encoder(WeightMap& w, int layers, int64_t D, int64_t F, int64_t M, int64_t P, const char* final_norm) {
  // Kernel width, input channels, output channels: the first convolution takes M mels to D, the
  // second keeps D.
  add(w, "enc.conv.0.weight", {3, M, D});
  add(w, "enc.conv.0.bias", {D});
  add(w, "enc.conv.1.weight", {3, D, D});
  add(w, "enc.conv.1.bias", {D});
  add(w, "enc.pos_emb.weight", {D, P});
  // The name is a parameter because MOSS calls this norm enc.final_norm and Voxtral calls it
  // enc.ln_post.
  add(w, std::string(final_norm) + ".weight", {D});
  add(w, std::string(final_norm) + ".bias", {D});
  for (int l = 0; l < layers; ++l) {
    // These vectors are all D long. The key projection has no bias, and fc1's bias is added
    // separately below because it is F long.
    for (const char* n : {"norm_attn.weight", "norm_attn.bias", "norm_ffn.weight", "norm_ffn.bias", "attn.q.bias",
                          "attn.v.bias", "attn.out.bias", "ffn.fc2.bias"})
      add(w, layer("enc", l, n), {D});
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"})
      add(w, layer("enc", l, n), {D, D});
    add(w, layer("enc", l, "ffn.fc1.weight"), {D, F});
    add(w, layer("enc", l, "ffn.fc1.bias"), {F});
    add(w, layer("enc", l, "ffn.fc2.weight"), {F, D});
  }
}

// The causal-LM decoder: H wide, I feed-forward, heads × hd queries, kv × hd keys.
inline void lm_decoder(WeightMap& w, int layers, int64_t H, int64_t I, int64_t heads, int64_t kv, int64_t hd, bool qk_norm) {
  for (int l = 0; l < layers; ++l) {
    add(w, layer("dec", l, "norm_attn.weight"), {H});
    add(w, layer("dec", l, "norm_ffn.weight"), {H});
    // The query width is heads * hd and need not equal H: MOSS has 16 * 128 = 2048, equal to its
    // H, but Voxtral has 32 * 128 = 4096 against an H of 3072. The output projection below brings
    // it back to H.
    add(w, layer("dec", l, "attn.q.weight"), {H, heads * hd});
    // Keys and values have fewer heads than queries, so each is shared: 8 * 128 = 1024 wide, one
    // key head for every 2 query heads in MOSS and every 4 in Voxtral.
    add(w, layer("dec", l, "attn.k.weight"), {H, kv * hd});
    add(w, layer("dec", l, "attn.v.weight"), {H, kv * hd});
    add(w, layer("dec", l, "attn.o.weight"), {heads * hd, H});
    add(w, layer("dec", l, "ffn.gate.weight"), {H, I});
    add(w, layer("dec", l, "ffn.up.weight"), {H, I});
    add(w, layer("dec", l, "ffn.down.weight"), {I, H});
    // These norms work on one head at a time, so they are hd long rather than heads * hd. Of the
    // calls below, only MOSS asks for them.
    if (qk_norm) {
      add(w, layer("dec", l, "attn.q_norm.weight"), {hd});
      add(w, layer("dec", l, "attn.k_norm.weight"), {hd});
    }
  }
  // The embedding and any separate output matrix are left to the caller, since they depend on the
  // vocabulary size.
  add(w, "dec.output_norm.weight", {H});
}

// Ids without a name get one made from the id, so 3 names with n = 5 end in "t3" and "t4".
inline std::vector<std::string> padded(std::vector<std::string> named, int64_t n) {
  for (auto i = static_cast<int64_t>(named.size()); i < n; ++i) named.push_back("t" + std::to_string(i));
  return named;
}

// The family's tiny keys with every size grown to the variant's.
inline std::string write_model(Family f) {
  WeightMap w;
  std::function<void(gguf_context*)> keys;
  if (f == kMoss) {
    const int64_t D = 1280, H = 2048, V = 151936;
    // The layer count, feed-forward width and mel count are repeated as literals in the keys
    // below; change both together or the declared sizes no longer match the tensors.
    whisper_encoder(w, 32, D, 5120, 128, 1500, "enc.final_norm");
    // The input is D times the merge size of 4 set in the keys: 4 * 1280 = 5120. That it equals
    // the feed-forward width is a coincidence of these sizes.
    add(w, "adaptor.fc1.weight", {4 * D, H});
    add(w, "adaptor.fc1.bias", {H});
    add(w, "adaptor.fc2.weight", {H, H});
    add(w, "adaptor.fc2.bias", {H});
    add(w, "adaptor.norm_out.weight", {H});
    add(w, "adaptor.norm_out.bias", {H});
    add(w, "dec.token_embd.weight", {H, V});
    lm_decoder(w, 28, H, 6144, 16, 8, 128, true);
    // Captured by copy because D, H and V go out of scope with this branch, while the function
    // runs later, when the file is written.
    keys = [=](gguf_context* g) {
      namespace m = transcribe::moss::test;
      // Must come first: it writes the tiny model's values, and the calls after it replace them
      // with the full sizes.
      m::set_keys(g);
      auto u32 = [&](const char* k, int64_t v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
      u32("stt.moss.encoder.n_layers", 32), u32("stt.moss.encoder.d_model", D), u32("stt.moss.encoder.n_heads", 20);
      u32("stt.moss.encoder.ffn_dim", 5120), u32("stt.moss.encoder.num_mel_bins", 128);
      u32("stt.moss.adaptor.input_dim", 4 * D), u32("stt.moss.audio_merge_size", 4);
      u32("stt.moss.decoder.n_layers", 28), u32("stt.moss.decoder.hidden_size", H);
      u32("stt.moss.decoder.intermediate_size", 6144), u32("stt.moss.decoder.n_heads", 16);
      u32("stt.moss.decoder.n_kv_heads", 8), u32("stt.moss.decoder.head_dim", 128);
      u32("stt.moss.decoder.max_position_embeddings", 40960), u32("stt.moss.decoder.vocab_size", V);
      u32("stt.frontend.num_mels", 128);
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(m::vocab(), V));
      // The array has one entry per token and would be too short for the padded list.
      gguf_remove_key(g, "tokenizer.ggml.token_type");
    };
  } else if (f == kVoxtral) {
    const int64_t D = 1280, H = 3072, V = 131072;
    whisper_encoder(w, 32, D, 5120, 128, 1500, "enc.ln_post");
    add(w, "proj.linear_1.weight", {4 * D, H});
    add(w, "proj.linear_2.weight", {H, H});
    add(w, "dec.token_embd.weight", {H, V});
    // Unlike MOSS above, Voxtral has an output matrix apart from its embedding, so V sizes two
    // tensors.
    add(w, "dec.output.weight", {H, V});
    lm_decoder(w, 30, H, 8192, 32, 8, 128, false);
    keys = [=](gguf_context* g) {
      namespace v = transcribe::voxtral::test;
      v::set_keys(g);
      auto u32 = [&](const char* k, int64_t x) { gguf_set_val_u32(g, k, static_cast<uint32_t>(x)); };
      u32("stt.voxtral.encoder.n_layers", 32), u32("stt.voxtral.encoder.d_model", D);
      // 20 heads of 64 make up D = 1280. The attention matrices are D by D, so their shapes do not
      // reveal the head count and the keys must state it.
      u32("stt.voxtral.encoder.n_heads", 20), u32("stt.voxtral.encoder.head_dim", 64);
      u32("stt.voxtral.encoder.ffn_dim", 5120), u32("stt.voxtral.encoder.num_mel_bins", 128);
      u32("stt.voxtral.encoder.max_source_positions", 1500), u32("stt.voxtral.projector.downsample_factor", 4);
      u32("stt.voxtral.projector.input_dim", 4 * D), u32("stt.voxtral.decoder.n_layers", 30);
      u32("stt.voxtral.decoder.hidden_size", H), u32("stt.voxtral.decoder.intermediate_size", 8192);
      u32("stt.voxtral.decoder.n_heads", 32), u32("stt.voxtral.decoder.n_kv_heads", 8);
      // The head size has to be stated, because H / heads would give 3072 / 32 = 96 instead of
      // 128.
      u32("stt.voxtral.decoder.head_dim", 128), u32("stt.voxtral.decoder.max_position_embeddings", 131072);
      u32("stt.voxtral.decoder.vocab_size", V), u32("stt.frontend.num_mels", 128);
      // 480000 samples over 3000 frames is 160 samples a frame, and the 1500 encoder positions are
      // half the frames.
      u32("stt.frontend.n_samples", 480000), u32("stt.frontend.nb_max_frames", 3000);
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(v::vocab(), V));
      gguf_remove_key(g, "tokenizer.ggml.token_type");
    };
  } else {
    // This encoder differs from whisper_encoder: it has no position table, its norms have no bias,
    // and its feed-forward is gated, with gate and up both going from D to Fe.
    const int64_t D = 1280, Fe = 5120, H = 3072, V = 131072, A = 32;
    add(w, "enc.conv.0.weight", {3, 128, D});
    add(w, "enc.conv.0.bias", {D});
    add(w, "enc.conv.1.weight", {3, D, D});
    add(w, "enc.conv.1.bias", {D});
    add(w, "enc.final_norm.weight", {D});
    for (int l = 0; l < 32; ++l) {
      for (const char* n : {"norm_attn.weight", "norm_ffn.weight", "attn.q.bias", "attn.v.bias", "attn.out.bias",
                            "ffn.down.bias"})
        add(w, layer("enc", l, n), {D});
      for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"})
        add(w, layer("enc", l, n), {D, D});
      add(w, layer("enc", l, "ffn.gate.weight"), {D, Fe});
      add(w, layer("enc", l, "ffn.up.weight"), {D, Fe});
      add(w, layer("enc", l, "ffn.down.weight"), {Fe, D});
    }
    add(w, "proj.linear_1.weight", {4 * D, H});
    add(w, "proj.linear_2.weight", {H, H});
    add(w, "dec.token_embd.weight", {H, V});
    lm_decoder(w, 26, H, 9216, 32, 8, 128, false);
    for (int l = 0; l < 26; ++l) {
      // Each decoder layer gets a narrow pair that goes from H down to A = 32 and back up to H.
      add(w, layer("dec", l, "ada.linear_1.weight"), {H, A});
      add(w, layer("dec", l, "ada.linear_2.weight"), {A, H});
    }
    // Half of H, 1536 values, against the embed_dim of H set in the keys.
    add(w, "dec.time_embed.inv_freq", {H / 2});
    keys = [=](gguf_context* g) {
      namespace r = transcribe::voxtral_realtime::test;
      r::set_keys(g);
      auto u32 = [&](const char* k, int64_t x) { gguf_set_val_u32(g, k, static_cast<uint32_t>(x)); };
      // Each joined key below is a temporary that lives until the end of its statement, long
      // enough for the call that takes its c_str().
      const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.";
      u32((e + "n_layers").c_str(), 32), u32((e + "d_model").c_str(), D), u32((e + "n_heads").c_str(), 20);
      u32((e + "n_kv_heads").c_str(), 20), u32((e + "head_dim").c_str(), 64), u32((e + "ffn_dim").c_str(), Fe);
      u32((e + "num_mel_bins").c_str(), 128), u32((e + "sliding_window").c_str(), 750);
      u32("stt.voxtral_realtime.projector.downsample_factor", 4);
      u32("stt.voxtral_realtime.projector.input_dim", 4 * D);
      u32("stt.voxtral_realtime.projector.audio_length_per_tok", 8);
      u32((d + "n_layers").c_str(), 26), u32((d + "hidden_size").c_str(), H);
      u32((d + "intermediate_size").c_str(), 9216), u32((d + "n_heads").c_str(), 32);
      u32((d + "n_kv_heads").c_str(), 8), u32((d + "head_dim").c_str(), 128);
      u32((d + "max_position_embeddings").c_str(), 131072), u32((d + "vocab_size").c_str(), V);
      u32("stt.voxtral_realtime.time.default_num_delay_tokens", 6);
      u32("stt.voxtral_realtime.time.embed_dim", H), u32("stt.voxtral_realtime.time.ada_hidden", A);
      u32("stt.frontend.num_mels", 128);
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(r::vocab(), V));
      gguf_remove_key(g, "tokenizer.ggml.token_type");
    };
  }
  const std::string path = transcribe::cohere::test::temp_path("audio_lm_bench_" + std::to_string(f) + ".gguf");
  // The last argument selects Q8_0 despite the function's name. Q8_0 packs rows in blocks of 32
  // values, so the linear layers need row widths that are multiples of 32; ada.linear_2, with rows
  // of A = 32, is exactly one block.
  transcribe::bench::write_random_f16(path, w, keys, GGML_TYPE_Q8_0);
  return path;
}

}  // namespace transcribe::bench::audio_lm_models
