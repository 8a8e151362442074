// The audio-language-model families at a real model's size with random F16
// weights: real-time factor of 30 s on one thread and on every core, and a
// batch of 4 utterances against 4 single runs. Random decoders rarely end,
// so each utterance writes close to the whole budget of 256 tokens.
//   Qwen3-ASR 0.6B, Canary-Qwen 2.5B, FunASR-Nano, Granite Speech 2B.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/alm_models.hpp"
#include "support/bench.hpp"
#include "support/canary_qwen_tiny.hpp"
#include "support/funasr_nano_tiny.hpp"
#include "support/granite_tiny.hpp"
#include "support/qwen3_asr_tiny.hpp"
#include "support/random_gguf.hpp"
#include "transcribe.h"

namespace {

using namespace transcribe::bench::alm_models;

std::string g_paths[4];

const std::string& model_path(Family f) {
  if (g_paths[f].empty()) g_paths[f] = write_model(f);
  return g_paths[f];
}

void BM_Single(benchmark::State& state, Family f) {
  transcribe::bench::run_rtf(state, model_path(f), transcribe::bench::noise(kSamples, 3), 30.0);
}

// 4 utterances as one batch and as 4 single runs, on every core: the
// throughput ratio is the batch's gain.
void BM_Batch4(benchmark::State& state, Family f) {
  transcribe::bench::Opened l(model_path(f), 0);
  if (l.session == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  const std::vector<float> audio = transcribe::bench::noise(kSamples, 3);
  const float* pcm[] = {audio.data(), audio.data(), audio.data(), audio.data()};
  const int32_t n[] = {kSamples, kSamples, kSamples, kSamples};
  double batch = 0.0, singles = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(transcribe_run_batch(l.session, pcm, n, 4, nullptr));
    batch += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(transcribe_run(l.session, audio.data(), kSamples, nullptr));
    singles += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["batch_s"] = batch / static_cast<double>(state.iterations());
  state.counters["singles_s"] = singles / static_cast<double>(state.iterations());
  state.counters["gain"] = batch > 0 ? singles / batch : 0.0;
}

using transcribe::bench::one_and_all;

BENCHMARK_CAPTURE(BM_Single, qwen3_asr, kQwen)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Batch4, qwen3_asr, kQwen)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Single, canary_qwen, kCanaryQwen)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Batch4, canary_qwen, kCanaryQwen)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Single, funasr_nano, kFunAsr)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Batch4, funasr_nano, kFunAsr)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Single, granite, kGranite)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Batch4, granite, kGranite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const std::string& path : g_paths)
    if (!path.empty()) std::filesystem::remove(path);
  return 0;
}
