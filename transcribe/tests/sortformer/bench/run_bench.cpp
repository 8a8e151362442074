// Real-time factor of 10 s of audio through a random F16 Sortformer of real
// size (4 speakers, 18 encoder layers at 512, 18 transformer layers at 192),
// on one thread and on every core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"
#include "support/random_gguf.hpp"
#include "support/sortformer_models.hpp"
#include "support/sortformer_tiny.hpp"
#include "transcribe.h"

namespace {

constexpr int32_t kSamples = 160000;

const std::string& model_path() {
  static const std::string path = transcribe::bench::sortformer_models::write_model();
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
