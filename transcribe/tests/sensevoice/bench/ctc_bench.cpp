// Real-time factor of 20 s of audio through random models of real size, on
// one thread and on every core: SenseVoice small (50 + 20 SANM layers at 512,
// 25055 tokens), GigaAM (16 conformer layers at 768, transducer of 1025
// classes), MedASR (17 rotary conformer layers at 512) and Granite Speech NAR
// (16 block-local layers at 1024, a 2-block projector and a 40-layer language
// model at 2048 in Q8_0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"
#include "support/ctc_models.hpp"
#include "support/gigaam_tiny.hpp"
#include "support/granite_nar_tiny.hpp"
#include "support/medasr_tiny.hpp"
#include "support/random_gguf.hpp"
#include "support/sensevoice_tiny.hpp"
#include "transcribe.h"

namespace {

using namespace transcribe::bench::ctc_models;

const std::string& model_path(Family f) {
  static std::string paths[4];
  if (paths[f].empty()) paths[f] = write_model(f);
  return paths[f];
}

void run_bench(benchmark::State& state, Family f) {
  transcribe::bench::Opened o(model_path(f), static_cast<int32_t>(state.range(0)));
  if (o.session == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  const std::vector<float> pcm = transcribe::bench::noise(kSamples, 3);
  transcribe_status st = TRANSCRIBE_STATUS_OK;
  transcribe::bench::time_rtf(state, kSeconds, [&] { st = transcribe_run(o.session, pcm.data(), kSamples, nullptr); });
  if (st != TRANSCRIBE_STATUS_OK) state.SkipWithError(transcribe_status_string(st));
}

void BM_SenseVoice(benchmark::State& state) { run_bench(state, kSenseVoice); }
void BM_Gigaam(benchmark::State& state) { run_bench(state, kGigaam); }
void BM_MedAsr(benchmark::State& state) { run_bench(state, kMedAsr); }
void BM_GraniteNar(benchmark::State& state) { run_bench(state, kGraniteNar); }

using transcribe::bench::one_and_all;

BENCHMARK(BM_SenseVoice)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Gigaam)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MedAsr)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraniteNar)->Apply(one_and_all)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (Family f : {kSenseVoice, kGigaam, kMedAsr, kGraniteNar})
    if (!model_path(f).empty()) std::filesystem::remove(model_path(f));
  return 0;
}
