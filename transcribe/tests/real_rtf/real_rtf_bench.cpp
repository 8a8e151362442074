// Real-time factors (time to transcribe / length of the audio) of published checkpoints on real
// speech: short clips one by one and the long form with timestamps (in transcribe-cli's phrases for a
// model that times nothing), at 1 and 4 threads, for each model file found. YORL_REAL_RTF_MODELS is
// the folder of model files (named as in kModels), YORL_REAL_RTF_SPEECH the speech folder (piper/*.wav
// and long.wav), YORL_REAL_RTF_NAMES (optional) the comma-separated file names to time, where not every
// file in the folder is wanted. Prints one RTF row per file and form, and the README's table for this
// machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/audio/reader.hpp"
#include "cli/engine/chunks.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

struct ModelFile {
  const char* family;  // the README's row
  const char* file;    // without ".gguf"
};

constexpr ModelFile kModels[] = {
    {"whisper-tiny F16", "whisper-tiny-f16"},       {"whisper-tiny Q8_0", "whisper-tiny-q8_0"},
    {"whisper-base F16", "whisper-base-f16"},       {"whisper-base Q8_0", "whisper-base-q8_0"},
    {"whisper-base BF16", "whisper-base-bf16"},     {"whisper-small F16", "whisper-small-f16"},
    {"whisper-small Q8_0", "whisper-small-q8_0"},   {"whisper-small BF16", "whisper-small-bf16"},
    {"whisper-large-v3-turbo F16", "whisper-large-v3-turbo-f16"},
    {"whisper-large-v3-turbo Q8_0", "whisper-large-v3-turbo-q8_0"},
    {"parakeet-ctc-0.6b F16", "parakeet-ctc-0.6b-f16"}, {"parakeet-ctc-0.6b Q8_0", "parakeet-ctc-0.6b-q8_0"},
    {"parakeet-ctc-0.6b BF16", "parakeet-ctc-0.6b-bf16"},
    {"parakeet-tdt-0.6b-v3 F16", "parakeet-tdt-0.6b-v3-f16"},
    {"parakeet-tdt-0.6b-v3 Q8_0", "parakeet-tdt-0.6b-v3-q8_0"},
    {"canary-1b-v2 F16", "canary-1b-v2-f16"},       {"canary-1b-v2 Q8_0", "canary-1b-v2-q8_0"},
};

constexpr int kThreads[] = {1, 4};
constexpr int32_t kRate = 16000;

std::string cpu_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

double seconds_of(std::vector<float> const& pcm) { return static_cast<double>(pcm.size()) / kRate; }

// The time of one run of `pcm`, or a negative number when it fails.
double run_seconds(transcribe_session* s, const std::vector<float>& pcm, uint32_t timestamps) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = timestamps;
  const auto t0 = std::chrono::steady_clock::now();
  if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != TRANSCRIBE_STATUS_OK) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The long form in one run, or, for a model that times nothing, in the phrases transcribe-cli runs
// it in (one run of the whole would outgrow such a decoder's context).
double long_seconds(transcribe_model* model, transcribe_session* s, const std::vector<float>& pcm) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  transcribe_model_get_capabilities(model, &caps);
  if (caps.timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return run_seconds(s, pcm, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  const auto rule = transcribe::cli::rule_for(kRate, caps.max_audio_ms);
  double spent = 0;
  for (size_t at = 0; at < pcm.size();) {
    const size_t held = std::min(pcm.size() - at, rule.max_len + 1);
    const size_t cut =
        transcribe::cli::first_phrase_cut(pcm.data() + at, held, at + held < pcm.size(), rule, 2 * kRate);
    const std::vector<float> piece(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                   pcm.begin() + static_cast<std::ptrdiff_t>(at + cut));
    const double r = run_seconds(s, piece, TRANSCRIBE_TIMESTAMPS_DEFAULT);
    if (r < 0) return -1;
    spent += r;
    at += cut;
  }
  return spent;
}

struct Row {
  std::string family;
  double rtf[2][2] = {{-1, -1}, {-1, -1}};  // [short, long][1 thread, 4 threads]
};

std::string cell(double rtf) {
  if (rtf < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", rtf);
  return buf;
}

}  // namespace

int main() {
  const char* models = std::getenv("YORL_REAL_RTF_MODELS");
  const char* speech = std::getenv("YORL_REAL_RTF_SPEECH");
  if (!models || !speech) {
    std::fprintf(stderr, "real rtf: YORL_REAL_RTF_MODELS and YORL_REAL_RTF_SPEECH are not set (scripts/real-rtf sets them); skipped\n");
    return 0;
  }
  std::vector<std::vector<float>> clips;
  std::vector<fs::path> clip_paths;
  for (const auto& e : fs::directory_iterator(fs::path(speech) / "piper"))
    if (e.path().extension() == ".wav") clip_paths.push_back(e.path());
  std::sort(clip_paths.begin(), clip_paths.end());
  double short_seconds = 0;
  for (const auto& p : clip_paths) {
    auto a = transcribe::cli::read_whole(p.string(), kRate);
    if (!a) {
      std::fprintf(stderr, "real rtf: %s: %s\n", p.c_str(), a.error().c_str());
      return 1;
    }
    short_seconds += seconds_of(*a);
    clips.push_back(std::move(*a));
  }
  auto long_form = transcribe::cli::read_whole((fs::path(speech) / "long.wav").string(), kRate);
  if (!long_form || clips.empty()) {
    std::fprintf(stderr, "real rtf: the speech folder %s lacks piper/*.wav or long.wav\n", speech);
    return 1;
  }
  transcribe_init_backends(YORL_BIN_DIR);

  std::vector<Row> rows;
  const char* names = std::getenv("YORL_REAL_RTF_NAMES");
  const std::string wanted = names ? std::string(",") + names + "," : "";
  for (const ModelFile& m : kModels) {
    if (!wanted.empty() && wanted.find(std::string(",") + m.file + ",") == std::string::npos) continue;
    const fs::path path = fs::path(models) / (std::string(m.file) + ".gguf");
    if (!fs::exists(path)) {
      std::fprintf(stderr, "real rtf: %s is missing; skipped\n", path.c_str());
      continue;
    }
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
      std::fprintf(stderr, "real rtf: %s does not load; skipped\n", path.c_str());
      continue;
    }
    Row row{m.family};
    for (int t = 0; t < 2; ++t) {
      transcribe_session_params sp;
      transcribe_session_params_init(&sp);
      sp.n_threads = kThreads[t];
      transcribe_session* s = nullptr;
      if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) continue;
      // One short clip first: the first run of a session pays for its buffers.
      run_seconds(s, clips.front(), TRANSCRIBE_TIMESTAMPS_NONE);
      double spent = 0;
      for (const auto& clip : clips) {
        const double r = run_seconds(s, clip, TRANSCRIBE_TIMESTAMPS_NONE);
        if (r < 0) {
          spent = -1;
          break;
        }
        spent += r;
      }
      row.rtf[0][t] = spent < 0 ? -1 : spent / short_seconds;
      const double whole = long_seconds(model, s, *long_form);
      row.rtf[1][t] = whole < 0 ? -1 : whole / seconds_of((*long_form));
      transcribe_session_free(s);
    }
    transcribe_model_free(model);
    for (int f = 0; f < 2; ++f) {
      std::string name = std::string(m.file) + (f == 0 ? "_short" : "_long");
      std::printf("RTF %s %.4f %.4f 4\n", name.c_str(), row.rtf[f][0], row.rtf[f][1]);
    }
    std::fflush(stdout);
    rows.push_back(row);
  }

  std::printf("\nReal-time factors on %s (%zu short clips, %.1f s in all; long form %.1f s with segment timestamps):\n\n",
              cpu_name().c_str(), clips.size(), short_seconds, seconds_of((*long_form)));
  std::printf("| model | short, 1 thread | short, 4 threads | long, 1 thread | long, 4 threads |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Row& r : rows)
    std::printf("| %s | %s | %s | %s | %s |\n", r.family.c_str(), cell(r.rtf[0][0]).c_str(), cell(r.rtf[0][1]).c_str(),
                cell(r.rtf[1][0]).c_str(), cell(r.rtf[1][1]).c_str());
  return 0;
}
