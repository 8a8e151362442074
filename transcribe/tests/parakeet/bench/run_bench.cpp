// Real-time factor of 10 s of audio through random F16 Parakeet models of
// real size (24 layers at 1024, TDT head 640 x 2, 1025 tokens): one offline
// run, and the same audio fed to a cache-aware stream (RNN-T head, the
// streaming decoder's), on one thread and on every core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"
#include "support/parakeet_models.hpp"
#include "support/random_gguf.hpp"
#include "transcribe.h"

namespace {

using namespace transcribe::bench::parakeet_models;

const std::string& model_path(bool streaming) {
  static const std::string offline = write_model(false);
  static const std::string stream = write_model(true);
  return streaming ? stream : offline;
}

void run_bench(benchmark::State& state, bool streaming) {
  const std::vector<float> pcm = transcribe::bench::noise(kSamples, 1);
  if (!streaming) return transcribe::bench::run_rtf(state, model_path(false), pcm, 10.0);
  transcribe::bench::Opened o(model_path(true), static_cast<int32_t>(state.range(0)));
  if (o.session == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  transcribe::bench::time_rtf(state, 10.0, [&] {
    transcribe_stream_begin(o.session, nullptr, nullptr);
    for (int32_t at = 0; at < kSamples; at += 8000) transcribe_stream_feed(o.session, pcm.data() + at, 8000, nullptr);
    transcribe_stream_finalize(o.session, nullptr);
  });
}

void BM_ParakeetOffline(benchmark::State& state) { run_bench(state, false); }
void BM_ParakeetCacheAwareStream(benchmark::State& state) { run_bench(state, true); }

using transcribe::bench::one_and_all;

BENCHMARK(BM_ParakeetOffline)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParakeetCacheAwareStream)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(model_path(false));
  std::filesystem::remove(model_path(true));
  return 0;
}
