// What the real-time-factor benchmarks share: a model file opened with one
// session, seeded low noise to run, the timed loop and the thread counts.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/noise.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace transcribe::bench {

// The model at `path` and one session on it with `threads` threads; `session`
// stays NULL when either cannot be had.
struct Opened {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  Opened(const std::string& path, int32_t threads) {
    transcribe_init_backends(YORL_BIN_DIR);
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session_init(model, &sp, &session);
  }
  ~Opened() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

// Times `once` in every iteration; "rtf" is its mean over `audio_seconds`.
template <class Once>
void time_rtf(benchmark::State& state, double audio_seconds, Once once) {
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / audio_seconds;
}

// One whole run of `pcm` per iteration on a session with state.range(0) threads.
inline void run_rtf(benchmark::State& state, const std::string& path, const std::vector<float>& pcm,
                    double audio_seconds) {
  Opened o(path, static_cast<int32_t>(state.range(0)));
  if (o.session == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  time_rtf(state, audio_seconds, [&] {
    benchmark::DoNotOptimize(transcribe_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr));
  });
}

// One thread, then every core.
inline void one_and_all(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  b->Arg(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace transcribe::bench
