// MOSS, Voxtral and real-time Voxtral at their variants' sizes with random
// weights (Q8_0 matrices: F32 or F16 would not fit in memory): real-time
// factor of 30 s of audio on one thread and on every core. Random decoders
// rarely end, so each run writes close to its whole budget.
//   MOSS: Whisper-large-style encoder (32 × 1280) and a 28-layer decoder at 2048.
//   Voxtral Mini 3B: encoder 32 × 1280, decoder 30 layers at 3072, 131072 pieces.
//   Real-time Voxtral 4B: causal encoder 32 × 1280 (window 750), decoder 26 layers at 3072.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_lm_models.hpp"
#include "support/bench.hpp"
#include "support/moss_tiny.hpp"
#include "support/random_gguf.hpp"
#include "transcribe.h"
#include "support/voxtral_realtime_tiny.hpp"
#include "support/voxtral_tiny.hpp"

namespace {

using namespace transcribe::bench::audio_lm_models;

std::string g_paths[3];

const std::string& model_path(Family f) {
  if (g_paths[f].empty()) g_paths[f] = write_model(f);
  return g_paths[f];
}

void BM_Single(benchmark::State& state, Family f) {
  transcribe::bench::run_rtf(state, model_path(f), transcribe::bench::noise(kSamples, 3), 30.0);
}

using transcribe::bench::one_and_all;

BENCHMARK_CAPTURE(BM_Single, moss, kMoss)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Single, voxtral, kVoxtral)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Single, voxtral_realtime, kRealtime)
    ->Apply(one_and_all)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const std::string& path : g_paths)
    if (!path.empty()) std::filesystem::remove(path);
  return 0;
}
