// Real-time factor and peak memory of a 30-second single run through a
// random-weight model of Whisper "tiny" geometry, by thread count: the
// engine's default (0), one thread, a few, and every core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../model_files.hpp"
#include "transcribe.h"

namespace {

using transcribe::whisper::test::TinySpec;

// Supplies the model file that the benchmark loads once per thread count. The static local makes
// the first call write the file and later calls return the same path, so the cost of building it
// falls outside the timed loop and the runs share one set of weights. main asks for the path again
// to delete the file once the benchmarks are done.
const std::string& tiny_model_path() {
    static const std::string path = [] {
        TinySpec s;
        s.D = 384;
        s.H = 6;
        s.F = 1536;
        s.M = 80;
        s.S = 1500;
        s.T = 448;
        s.V = 51865;
        s.n_enc = 4;
        s.n_dec = 4;
        const std::string p = transcribe::whisper::test::temp_path("bench_tiny.gguf");
        transcribe::whisper::test::write_gguf(p, s, transcribe::whisper::test::make_weights(s), [](gguf_context* g) {
            gguf_set_val_u32(g, "stt.whisper.decoder_start_token_id", 50258);
            gguf_set_val_u32(g, "stt.whisper.no_timestamps_token_id", 50363);
            gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 50257);
            gguf_set_val_bool(g, "stt.capability.lang_detect", false);
            gguf_set_val_bool(g, "stt.capability.translate", false);
        });
        return p;
    }();
    return path;
}

void BM_ThirtySeconds(benchmark::State& state) {
    transcribe_init_backends(YORL_BIN_DIR);
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(tiny_model_path().c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("model load failed");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = static_cast<int32_t>(state.range(0));
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    // 480000 samples are 30 seconds at 16 kHz, the length the rtf counter divides by.
    std::vector<float> pcm(480000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    double seconds = 0.0;
    for (auto _ : state) {
        // Timing covers transcribe_run alone; model load and session setup stay outside.
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Mean seconds per run over seconds of audio: 6 s for one run gives 0.2, and below 1 is faster
    // than real time.
    state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / 30.0;
    // Linux reports ru_maxrss in kilobytes. It is the high-water mark of the whole process, so a
    // later thread count can't show less than an earlier one.
    state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// By thread count: 0 is the engine's default, then 1, 2, 4, 8 and every core.
void thread_counts(benchmark::internal::Benchmark* b) {
    // hardware_concurrency may return 0 when the count is unknown; that becomes one thread.
    const int64_t all = std::max(1u, std::thread::hardware_concurrency());
    // The strict comparison keeps the core count from being listed twice: 8 cores give 0, 1, 2, 4,
    // 8 and 6 cores give 0, 1, 2, 4, 6.
    for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{4}, int64_t{8}})
        if (n < all) b->Arg(n);
    b->Arg(all);
}

BENCHMARK(BM_ThirtySeconds)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove(tiny_model_path());
    return 0;
}
