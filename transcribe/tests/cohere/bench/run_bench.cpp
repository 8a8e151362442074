// Real-time factor of 30 s of audio through random F16 models of real size,
// on one thread and on every core: Cohere ASR (24 encoder layers at 1024,
// 8 decoder layers at 1024, 16384 tokens) and Canary (32 encoder layers at
// 1024, 4 decoder layers at 1024, 16384 tokens). Random decoders never end,
// so each run writes the whole budget of 512 tokens.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"
#include "support/canary_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/encdec_models.hpp"
#include "support/random_gguf.hpp"
#include "transcribe.h"

namespace {

using namespace transcribe::bench::encdec_models;

const std::string& model_path(bool canary) {
  static const std::string cohere = write_model(false);
  static const std::string can = write_model(true);
  return canary ? can : cohere;
}

void run_bench(benchmark::State& state, bool canary) {
  transcribe::bench::run_rtf(state, model_path(canary), transcribe::bench::noise(kSamples, 3), 30.0);
}

void BM_CohereAsr(benchmark::State& state) { run_bench(state, false); }
void BM_Canary(benchmark::State& state) { run_bench(state, true); }

using transcribe::bench::one_and_all;

BENCHMARK(BM_CohereAsr)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Canary)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(model_path(false));
  std::filesystem::remove(model_path(true));
  return 0;
}
