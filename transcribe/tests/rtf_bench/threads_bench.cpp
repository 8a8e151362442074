// Time of one run at N threads over the same run at one thread, on an idle
// machine and with 30 spinning processes beside it: Whisper base over a 30 s
// clip and Moonshine tiny over 10 s, random weights at the real sizes; under
// load only, Qwen3-ASR (an audio-language model's decoder) over 10 s and
// streaming Moonshine fed 3 s in 20 ms pieces. Under
// load one thread against another one-thread session shows how far equal runs
// fall apart, which bounds how far the rows after it may stand above 1; every
// count runs in the same rounds as that second session, against the same runs of
// the first. Under load the "first." rows time a new session's first run the same
// way. Beside the idle rows stands how many cores the machine gave then.
// Before those, the published checkpoints on real speech (real_threads.hpp):
// every count at every load, short clips and long form.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/alm_models.hpp"
#include "support/bench_clip.hpp"
#include "support/bench_models.hpp"
#include "support/streaming_models.hpp"
#include "real_threads.hpp"
#include "support/spin_load.hpp"
#include "paired.hpp"
#include "support/bench_session.hpp"
#include "transcribe.h"

namespace {

using transcribe::bench::Clip;
using transcribe::bench::Session;

std::vector<float> speechlike(size_t n) {
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i)
    pcm[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
  return pcm;
}

// Random weights never reach a confident answer: one decode per window, no
// temperature fallback, so a run costs what a real one of this length does.
void run(transcribe_session* s, const std::vector<float>& pcm, Clip clip) {
  transcribe::bench::run_clip(s, pcm, clip, TRANSCRIBE_TIMESTAMPS_NONE);
}

double upper_quartile(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double at = 0.75 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

// How many cores the machine gives at once, read beside the idle rows: the same integer
// loop on every core against one core, in paired rounds. No thread count can give more.
std::vector<double> cores_given(int all, int rounds) {
  const auto spin = [] {
    volatile std::uint64_t x = 0;
    for (std::uint64_t i = 0; i < 20'000'000; ++i) x = x + i;
  };
  const auto ratios = yorl::bench::paired_ratios(rounds, spin, [&] {
    std::vector<std::jthread> threads;
    for (int i = 0; i < all; ++i) threads.emplace_back(spin);
  });
  std::vector<double> cores;
  for (const double r : ratios) cores.push_back(r > 0 ? all / r : 0);
  return cores;
}

// The first run of a session, with its stage times on stderr.
void warm(const char* name, int threads, transcribe_session* s, const std::vector<float>& pcm, Clip clip) {
  const double sec = yorl::bench::seconds_of([&] { run(s, pcm, clip); });
  transcribe_timings t;
  transcribe_timings_init(&t);
  transcribe_get_timings(s, &t);
  std::fprintf(stderr, "%s threads %d: %.2f s (mel %.0f ms, encode %.0f ms, decode %.0f ms, %d tokens)\n", name, threads,
               sec, t.mel_ms, t.encode_ms, t.decode_ms, transcribe_n_tokens(s));
}

// One row per count, `ratios[i]` for `counts[i]`, under `prefix`.
void print_rows(const std::string& prefix, const std::vector<int>& counts, const std::vector<std::vector<double>>& ratios,
                bool loaded, int all) {
  double control_bound = 1.0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const int n = counts[i];
    const std::string label = prefix + (n == 0 ? std::string("default") : std::to_string(n)) + "/1";
    // Idle: every core is to give at least 3x. Under load no count may be slower than one,
    // as far as this run can tell: where more threads only hold level with one, their
    // median falls either side of 1, and it may stand as high as a quarter of the rounds
    // of two equal sessions did.
    if (n == 1) control_bound = std::max(1.0, upper_quartile(ratios[i]));
    const double target = n == 1 ? 0.0 : !loaded ? (n == all ? 1.0 / 3.0 : 1.0) : control_bound;
    yorl::bench::print_ratio(label, ratios[i], target);
  }
}

// `every_row` adds the idle rows and the default count's; without it a family is measured
// under load at one thread and at all cores, which is what the default takes here too.
// The counts of one block run in the same rounds, each against the same runs of `one`.
// Under load `first_rounds` rounds also time a new session's first run at each count,
// which pays for learning what the machine gives: a user's first transcription is one.
void family(const char* name, const std::string& path, const std::vector<float>& pcm, Clip clip, int rounds,
            bool every_row, int first_rounds) {
  transcribe_model* model = nullptr;
  if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
    std::fprintf(stderr, "%s: model not written or not loaded, skipped\n", name);
    return;
  }
  // All the cores this process may use, as a taskset leaves them.
  const int all = transcribe::bench::real_threads::usable_cpus();
  Session one(model, 1);
  warm(name, 1, one.s, pcm, clip);
  for (const bool loaded : {false, true}) {
    if (!loaded && !every_row) continue;
    transcribe::bench::SpinLoad load(loaded ? 30 : 0);
    const char* where = loaded ? "load30" : "idle";
    if (!loaded)
      yorl::bench::print_value(std::string("threads.") + name + ".idle.cores_given", cores_given(all, 9), "cores", 0);
    // Under load a second one-thread session shows how far apart two equal runs fall here,
    // at the same moments as the rows read against it; idle it tells nothing.
    std::vector<int> counts;
    if (loaded) counts.push_back(1);
    counts.push_back(all);
    if (every_row) counts.push_back(0);
    std::deque<Session> sessions;
    std::vector<std::function<void()>> runs;
    for (const int n : counts) {
      transcribe_session* s = sessions.emplace_back(model, n).s;
      warm(name, n, s, pcm, clip);
      runs.emplace_back([&pcm, clip, s] { run(s, pcm, clip); });
    }
    const std::string prefix = std::string("threads.") + name + "." + where + ".";
    print_rows(prefix, counts, yorl::bench::rotated_ratios(rounds, [&] { run(one.s, pcm, clip); }, runs), loaded, all);
    if (!loaded || first_rounds < 1) continue;
    const auto first_run = [&](int n) {
      return [&pcm, clip, model, n] {
        Session fresh(model, n);
        run(fresh.s, pcm, clip);
      };
    };
    const std::vector<int> first_counts{1, all};
    std::vector<std::function<void()>> firsts;
    for (const int n : first_counts) firsts.emplace_back(first_run(n));
    print_rows(prefix + "first.", first_counts, yorl::bench::rotated_ratios(first_rounds, first_run(1), firsts), loaded,
               all);
  }
  transcribe_model_free(model);
}

}  // namespace

// Names on the command line pick the families to measure; none measures them all.
bool wanted(int argc, char** argv, const char* name) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == name) return true;
  return false;
}

int main(int argc, char** argv) {
  transcribe_log_set([](int32_t level, const char* text, void*) {
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
  transcribe_init_backends(YORL_BIN_DIR);
  namespace tb = transcribe::bench;
  namespace rt = tb::real_threads;
  const int real_rounds = yorl::bench::rounds(3);
  if (wanted(argc, argv, "whisper_base_f16"))
    rt::family("whisper_base_f16",
               rt::env_or("YORL_BENCH_WHISPER_BASE", rt::real_speech_file("models", "whisper-base-f16.gguf")), true,
               real_rounds);
  if (wanted(argc, argv, "parakeet_ctc"))
    rt::family("parakeet_ctc", rt::env_or("YORL_BENCH_PARAKEET_CTC", rt::real_speech_file("models", "parakeet-ctc-0.6b-f16.gguf")),
               false, real_rounds);
  struct Case {
    const char* name;
    std::string (*write)();
    int seconds;
    Clip clip;
    int rounds;
    bool every_row;
    int first_rounds;  // 0: no first-run rows
  };
  const Case cases[] = {
      {"whisper_base", tb::write_whisper_base, 30, Clip::kWhisper, 4, true, 4},
      // Where more threads only hold level with one under load, two equal sessions' medians
      // stand above the upper quartile of the control's in about one table in six at 4 or 5
      // rounds, one in eight at 7 and one in twenty at 15. Rounds of a few seconds are cheap,
      // its first runs' too.
      {"moonshine_tiny", tb::write_moonshine_tiny, 10, Clip::kPlain, 16, true, 16},
      // The families whose graphs have other shapes: a long prompt and one-token steps through
      // a large decoder, and a stream's small graphs, one per 20 ms piece. Under load a
      // stream computes at one thread and its row is a control of its own: 15 rounds. Its
      // first runs, 10 to 15 s each, take 10 rounds: at 5, as at 4, equal sessions' medians
      // stand above the control's upper quartile in about one table in six.
      // Qwen3-ASR's first runs, 50 to 90 s each, would double the benchmark's time.
      {"qwen3_asr", [] { return tb::alm_models::write_model(tb::alm_models::kQwen); }, 10, Clip::kPlain, 4, false, 0},
      {"moonshine_streaming", tb::streaming_models::write_model, 3, Clip::kStream, 15, false, 10},
  };
  for (const Case& c : cases) {
    if (!wanted(argc, argv, c.name)) continue;
    const std::string path = c.write();
    family(c.name, path, speechlike(static_cast<size_t>(16000 * c.seconds)), c.clip, yorl::bench::rounds(c.rounds),
           c.every_row, c.first_rounds > 0 ? yorl::bench::rounds(c.first_rounds) : 0);
    std::filesystem::remove(path);
  }
  return 0;
}
