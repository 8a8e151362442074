// Real-time factor of both Moonshine families on random-weight models of a
// real model's size, on one thread and on every core: Moonshine over 10 and
// 30 seconds of audio in one run, streaming Moonshine over a 10-second stream
// fed in 20 ms pieces (below 1 keeps up with live audio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"
#include "support/moonshine_streaming_tiny.hpp"
#include "support/moonshine_tiny.hpp"
#include "support/streaming_models.hpp"
#include "transcribe.h"

namespace {

// Weights of a width-d network drawn at about 1/sqrt(d), so activations stay in range.
void scale_all(transcribe::moonshine::test::WeightMap& w) {
  for (auto& [name, t] : w) {
    if (t.ne.size() < 2) continue;
    const double s = 1.0 / std::sqrt(static_cast<double>(t.ne[0] * (t.ne.size() > 2 ? t.ne[1] : 1)));
    for (float& v : t.data) v = static_cast<float>(v * s * 3.0);
  }
}

const std::string& moonshine_path() {
  static const std::string path = [] {
    namespace mt = transcribe::moonshine::test;
    const mt::Spec s = mt::tiny_spec();
    auto w = mt::make_weights(s);
    scale_all(w);
    const std::string p = transcribe::whisper::test::temp_path("bench_moonshine.gguf");
    mt::write_gguf(p, s, w);
    return p;
  }();
  return path;
}

const std::string& streaming_path() {
  static const std::string path = transcribe::bench::streaming_models::write_model();
  return path;
}

using transcribe::bench::Opened;

std::vector<float> speechlike(size_t n) {
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
  return pcm;
}

void BM_Moonshine(benchmark::State& state) {
  transcribe::bench::run_rtf(state, moonshine_path(), speechlike(static_cast<size_t>(16000 * state.range(1))),
                             static_cast<double>(state.range(1)));
}

void BM_StreamingMoonshine(benchmark::State& state) {
  Opened o(streaming_path(), static_cast<int32_t>(state.range(0)));
  if (o.session == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  const auto pcm = speechlike(160000);
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_stream_begin(o.session, nullptr, nullptr);
    for (size_t at = 0; at < pcm.size(); at += 320) transcribe_stream_feed(o.session, pcm.data() + at, 320, nullptr);
    transcribe_stream_finalize(o.session, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(o.session, &t);
    state.counters["encode_ms"] = t.encode_ms;
    state.counters["decode_ms"] = t.decode_ms;
    transcribe_stream_reset(o.session);
  }
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / 10.0;
}

int64_t all_cores() { return std::max<int64_t>(1, std::thread::hardware_concurrency()); }

BENCHMARK(BM_Moonshine)
    ->Args({1, 10})
    ->Args({all_cores(), 10})
    ->Args({1, 30})
    ->Args({all_cores(), 30})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_StreamingMoonshine)->Arg(1)->Arg(all_cores())->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Random weights run every decode to its budget; the warnings would drown the table.
  transcribe_log_set([](int32_t level, const char* text, void*) {
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(moonshine_path());
  std::filesystem::remove(streaming_path());
  return 0;
}
