// A random F16 Sortformer of real size: 4 speakers, 18 encoder layers at 512,
// 18 transformer layers at 192.
#pragma once

#include <string>

#include "support/random_gguf.hpp"
#include "support/sortformer_tiny.hpp"

namespace transcribe::bench::sortformer_models {

// Only shapes are taken from the tiny diariser's builder; the values come from write_random_f16.
// Returns the path of the file in the temporary folder.
inline std::string write_model() {
  transcribe::sortformer::test::Spec s;
  // F = 768 must differ from the other encoder sizes, because the loop below finds feed-forward
  // dimensions by their value alone.
  s.S = 4, s.D = 512, s.H = 192, s.F = 768, s.layers = 18, s.tf_layers = 18, s.M = 128, s.C = 256;
  s.enc_heads = 8, s.tf_heads = 8, s.K = 9;
  s.chunk_len = 124, s.fifo_len = 124, s.spkcache_len = 188, s.update_period = 124;
  transcribe::sortformer::test::WeightMap w;
  transcribe::sortformer::test::add_weights(w, s);
  for (auto& [name, t] : w) t.data.clear();  // filled in half precision while writing
  // The encoder's feed-forward is 4 x its width, the transformer's as given.
  for (auto& [name, t] : w) {
    // Only names that start with the prefix go on, so the tf.blocks tensors keep 768. In the
    // encoder, an ff1.linear1.bias of 768 becomes 2048.
    if (name.find("enc.blocks.") != 0) continue;
    for (auto& d : t.ne)
      if (d == s.F) d = 4 * s.D;
  }
  const std::string p = transcribe::parakeet::test::temp_path("bench_sortformer.gguf");
  transcribe::bench::write_random_f16(p, w, [&](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "sortformer");
    transcribe::sortformer::test::set_keys(g, s);
    // Must follow set_keys, which has just written s.F = 768 under this key; the later value
    // replaces it and matches the widened tensors.
    gguf_set_val_u32(g, "stt.sortformer.encoder.d_ff", 4 * s.D);
    gguf_set_val_u32(g, "stt.frontend.num_mels", s.M);
    gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
    gguf_set_val_u32(g, "stt.frontend.n_fft", 512);
    gguf_set_val_u32(g, "stt.frontend.win_length", 400);
    // 160 samples at 16 kHz are 10 ms, and eight such hops make the 1280-sample frame_hop that
    // set_keys writes.
    gguf_set_val_u32(g, "stt.frontend.hop_length", 160);
    gguf_set_val_str(g, "stt.frontend.window", "hann");
    gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
    gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  });
  return p;
}

}  // namespace transcribe::bench::sortformer_models
