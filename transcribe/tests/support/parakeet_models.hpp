// Random F16 Parakeet models of real size, offline (TDT) and cache-aware streaming (RNN-T).
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>
#include "support/random_gguf.hpp"

namespace transcribe::bench::parakeet_models {

using transcribe::parakeet::test::Spec;
using transcribe::parakeet::test::WeightMap;

// Writes a full-size Parakeet model with random weights to a temporary file and returns its path.
// The encoder shapes come from the tiny-model builder, run without data, and the predictor and
// joint shapes are added by hand, also empty. `write_random_f16` then gets this shape map together
// with a callback that sets the metadata. The `streaming` flag switches the encoder style, the
// head kind and the number of joint outputs together, and these must agree. The sample count means
// 16 kHz audio.
constexpr int32_t kSamples = 160000;  // 10 s

inline std::string write_model(bool streaming) {
  Spec s;
  s.D = 1024, s.H = 8, s.F = 4096, s.K = 9, s.C = 256, s.M = 128, s.layers = 24, s.V = 1025;
  s.head = "ctc";  // the encoder part only; the transducer is added below
  s.style = streaming ? "chunked_limited" : "regular";
  WeightMap w = transcribe::parakeet::test::make_weights(s, 5, false);
  // E counts the duration outputs, so the joint ends in 1025 + 5 = 1030 values for TDT and in 1025
  // for RNN-T.
  const int64_t P = 640, J = 640, V = 1025, D = 1024, E = streaming ? 0 : 5;
  auto shape = [&](const std::string& n, std::vector<int64_t> ne) { w[n] = {std::move(ne), {}}; };
  shape("pred.embed.weight", {P, V});
  for (int l = 0; l < 2; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // The four LSTM parts are stacked in one matrix, hence 4 * 640 = 2560 rows.
    shape(p + "Wx", {P, 4 * P});
    shape(p + "Wh", {P, 4 * P});
    shape(p + "bias", {4 * P});
  }
  shape("joint.enc.weight", {D, J});
  shape("joint.enc.bias", {J});
  shape("joint.pred.weight", {P, J});
  shape("joint.pred.bias", {J});
  shape("joint.out.weight", {J, V + E});
  shape("joint.out.bias", {V + E});
  const std::string path = transcribe::parakeet::test::temp_path(streaming ? "bench_stream.gguf" : "bench_tdt.gguf");
  transcribe::bench::write_random_f16(path, w, [&](gguf_context* g) {
    transcribe::parakeet::test::set_keys(g, s);
    auto u32 = [&](const char* k, int64_t v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    // This replaces the "ctc" that `set_keys` has just written from the spec, so it must come
    // after that call. The predictor and joint keys follow because `set_keys` leaves them out for
    // "ctc".
    gguf_set_val_str(g, "stt.parakeet.head_kind", streaming ? "rnnt" : "tdt");
    u32("stt.parakeet.predictor.hidden", P);
    u32("stt.parakeet.predictor.n_layers", 2);
    u32("stt.parakeet.predictor.vocab", V);
    u32("stt.parakeet.joint.hidden", J);
    u32("stt.parakeet.joint.num_extra_outputs", E);
    gguf_set_val_str(g, "stt.parakeet.joint.activation", "relu");
    // The list needs E entries, one for each extra joint output.
    const int32_t durations[] = {0, 1, 2, 3, 4};
    if (!streaming) gguf_set_arr_data(g, "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, durations, 5);
    if (streaming) {
      gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_left", 70);
      gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", 13);
      // Left 8 and right 0 add up to the kernel size 9 minus 1, so the convolution sees no future
      // frames.
      gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", 8);
      gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", 0);
    }
    std::vector<std::string> vocab(static_cast<size_t>(V));
    // The bytes are U+2581, the SentencePiece word mark, so each token starts a new word. This
    // list replaces the padded one from `set_keys`.
    for (int64_t i = 0; i < V; ++i) vocab[i] = "\xE2\x96\x81t" + std::to_string(i);
    transcribe::parakeet::test::set_str_array(g, "tokenizer.ggml.tokens", vocab);
  });
  return path;
}

}  // namespace transcribe::bench::parakeet_models
