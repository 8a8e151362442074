// Real-time factor of 10 s of audio through a random F16 Sortformer of real
// size (4 speakers, 18 encoder layers at 512, 18 transformer layers at 192),
// on one thread and on every core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../parakeet/bench/random_gguf.hpp"
#include "../tiny_sortformer.hpp"
#include "support/bench.hpp"
#include "transcribe.h"

namespace {

constexpr int32_t kSamples = 160000;

const std::string& model_path() {
  static const std::string path = [] {
    transcribe::sortformer::test::Spec s;
    s.S = 4, s.D = 512, s.H = 192, s.F = 768, s.layers = 18, s.tf_layers = 18, s.M = 128, s.C = 256;
    s.enc_heads = 8, s.tf_heads = 8, s.K = 9;
    s.chunk_len = 124, s.fifo_len = 124, s.spkcache_len = 188, s.update_period = 124;
    transcribe::sortformer::test::WeightMap w;
    transcribe::sortformer::test::add_weights(w, s);
    for (auto& [name, t] : w) t.data.clear();  // filled in half precision while writing
    // The encoder's feed-forward is 4 x its width, the transformer's as given.
    for (auto& [name, t] : w) {
      if (name.find("enc.blocks.") != 0) continue;
      for (auto& d : t.ne)
        if (d == s.F) d = 4 * s.D;
    }
    const std::string p = transcribe::parakeet::test::temp_path("bench_sortformer.gguf");
    transcribe::bench::write_random_f16(p, w, [&](gguf_context* g) {
      gguf_set_val_str(g, "general.architecture", "sortformer");
      transcribe::sortformer::test::set_keys(g, s);
      gguf_set_val_u32(g, "stt.sortformer.encoder.d_ff", 4 * s.D);
      gguf_set_val_u32(g, "stt.frontend.num_mels", s.M);
      gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
      gguf_set_val_u32(g, "stt.frontend.n_fft", 512);
      gguf_set_val_u32(g, "stt.frontend.win_length", 400);
      gguf_set_val_u32(g, "stt.frontend.hop_length", 160);
      gguf_set_val_str(g, "stt.frontend.window", "hann");
      gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
      gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
      gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
    });
    return p;
  }();
  return path;
}

void BM_SortformerDiarize(benchmark::State& state) {
  transcribe::bench::run_rtf(state, model_path(), transcribe::bench::noise(kSamples, 1), 10.0);
}

using transcribe::bench::one_and_all;

BENCHMARK(BM_SortformerDiarize)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(model_path());
  return 0;
}
