// Real-time factor of every family at one thread and at every core: random
// weights at a real model's size, 10 s of low noise per run (a stream of 20 ms
// pieces for streaming Moonshine). A family whose file would not fit in the
// memory left is skipped with its reason. YORL_RTF_FAMILIES (names separated
// by commas) runs only those.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_clip.hpp"
#include "support/bench_models.hpp"
#include "support/encdec_models.hpp"
#include "support/streaming_models.hpp"
#include "paired.hpp"
#include "support/alm_models.hpp"
#include "support/bench_session.hpp"
#include "support/ctc_models.hpp"
#include "support/parakeet_models.hpp"
#include "support/sortformer_models.hpp"
#include "transcribe.h"
#include "support/audio_lm_models.hpp"

namespace {

namespace tb = transcribe::bench;

// Both the clip's length and the divisor that turns run times into real-time factors, so the two
// stay in step when it changes.
constexpr int32_t kSeconds = 10;
constexpr int32_t kSamples = 16000 * kSeconds;

// One row of the benchmark: `write` creates the model file and returns its path, or an empty
// string on failure, and `clip` tells run_clip how to feed the audio.
struct Family {
  const char* name;
  std::function<std::string()> write;
  tb::Clip clip = tb::Clip::kPlain;
};

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// order here is the order of the runs and of the printed rows.
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"whisper", tb::write_whisper_base, tb::Clip::kWhisper},
      {"moonshine", tb::write_moonshine_tiny},
      {"moonshine_streaming", tb::streaming_models::write_model, tb::Clip::kStream},
      {"parakeet", [] { return tb::parakeet_models::write_model(false); }},
      {"sortformer", tb::sortformer_models::write_model},
      {"cohere_asr", [] { return tb::encdec_models::write_model(false); }},
      {"canary", [] { return tb::encdec_models::write_model(true); }},
      {"sensevoice", [] { return tb::ctc_models::write_model(tb::ctc_models::kSenseVoice); }},
      {"gigaam", [] { return tb::ctc_models::write_model(tb::ctc_models::kGigaam); }},
      {"medasr", [] { return tb::ctc_models::write_model(tb::ctc_models::kMedAsr); }},
      {"granite_speech_nar", [] { return tb::ctc_models::write_model(tb::ctc_models::kGraniteNar); }},
      {"qwen3_asr", [] { return tb::alm_models::write_model(tb::alm_models::kQwen); }},
      {"canary_qwen", [] { return tb::alm_models::write_model(tb::alm_models::kCanaryQwen); }},
      {"funasr_nano", [] { return tb::alm_models::write_model(tb::alm_models::kFunAsr); }},
      {"granite_speech", [] { return tb::alm_models::write_model(tb::alm_models::kGranite); }},
      {"moss", [] { return tb::audio_lm_models::write_model(tb::audio_lm_models::kMoss); }},
      {"voxtral", [] { return tb::audio_lm_models::write_model(tb::audio_lm_models::kVoxtral); }},
      {"voxtral_realtime", [] { return tb::audio_lm_models::write_model(tb::audio_lm_models::kRealtime); }},
  };
  return all;
}

bool wanted(const char* name) {
  const char* only = std::getenv("YORL_RTF_FAMILIES");
  if (only == nullptr || *only == '\0') return true;
  // Commas on both sides make only whole names match: with "canary_qwen" asked for, ",canary," is
  // not found in ",canary_qwen,". Spaces are not trimmed, so "whisper, canary" picks whisper
  // alone.
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// What the kernel could hand out now, page cache included (MemAvailable); 0 when unknown.
uint64_t free_memory() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  // Stops at the first line that matches. If none does, `kib` stays 0, and measure then skips
  // every family, as it does when the file cannot be opened.
  while (std::fgets(line, sizeof(line), f) != nullptr)
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(f);
  // KiB to bytes: 2048 becomes 2097152.
  return static_cast<uint64_t>(kib) << 10;
}

// Writes the family's file, times it at one thread and at `all`, and prints the medians. Once the
// file is written, each way out below removes it.
void measure(const Family& f, const std::vector<float>& pcm, int rounds, int all) {
  const std::string path = f.write();
  if (path.empty()) {
    std::fprintf(stderr, "%s: skipped, the model file could not be written\n", f.name);
    return;
  }
  const uint64_t bytes = std::filesystem::file_size(path);
  // Asks for 1 GiB beyond the weights, for what a run needs on top of them: a 3 GiB file is
  // skipped unless 4 GiB are free. The message gives the weights without that margin.
  if (bytes + (1ull << 30) > free_memory()) {
    std::fprintf(stderr, "%s: skipped, its %.1f GiB of weights do not fit in the %.1f GiB of memory left\n", f.name,
                 static_cast<double>(bytes) / (1ull << 30), static_cast<double>(free_memory()) / (1ull << 30));
    std::filesystem::remove(path);
    return;
  }
  {
    // The inner block ends the sessions, then the model, before the file is removed; locals go in
    // reverse order of declaration, so the model must come first.
    tb::Model model(path);
    tb::Session one(model.model, 1), many(model.model, all);
    if (one.s == nullptr || many.s == nullptr) {
      std::fprintf(stderr, "%s: skipped, the model did not load\n", f.name);
    } else {
      std::vector<double> t1, tn;
      for (int r = 0; r < rounds; ++r) {  // alternating which goes first
        // Even rounds start with one thread, odd rounds with all cores, so drift in the machine's
        // speed does not always favour the same side. A single round starts with one thread.
        const bool one_first = r % 2 == 0;
        double a = 0, b = 0;
        if (one_first) a = yorl::bench::seconds_of([&] { tb::run_clip(one.s, pcm, f.clip); });
        b = yorl::bench::seconds_of([&] { tb::run_clip(many.s, pcm, f.clip); });
        if (!one_first) a = yorl::bench::seconds_of([&] { tb::run_clip(one.s, pcm, f.clip); });
        // Seconds spent per second of audio: 2.5 s for the 10 s clip gives 0.25, and below 1 is
        // faster than real time.
        t1.push_back(a / kSeconds);
        tn.push_back(b / kSeconds);
      }
      yorl::bench::print_rtf(f.name, yorl::bench::spread(t1).median, yorl::bench::spread(tn).median, all);
    }
  }
  std::filesystem::remove(path);
}

}  // namespace

int main() {
  // Set before the backends load, so their messages too are cut down to errors and the skip
  // reasons stay readable on stderr.
  transcribe_log_set([](int32_t level, const char* text, void*) {
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
  transcribe_init_backends(YORL_BIN_DIR);
  // hardware_concurrency may return 0 when the count is unknown; one thread is the least a session
  // is asked for.
  const int all = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int rounds = yorl::bench::rounds(1);
  const std::vector<float> pcm = tb::noise(kSamples, 3);
  // One family at a time: its file is gone before the next is written, so the disk needs room only
  // for the largest, not for their sum.
  for (const Family& f : families())
    if (wanted(f.name)) measure(f, pcm, rounds, all);
  return 0;
}
