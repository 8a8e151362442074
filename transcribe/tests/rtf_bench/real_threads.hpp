// Thread counts on published checkpoints and real speech: every count a caller may ask
// (1, 2, 4, 8, every core this process may use, and the default) at every load (0, 8 and
// 30 spinning processes, which inherit the bench's cores), short clips and long form.
// Each count's run over one thread's at the same load, in the same rounds, the order
// turned each round. Each family's encoder (on cores of its own, 4 threads are to give
// 3.5x) and Whisper's decoder are also read apart, from the session's own stage timings.
//
// Files: YORL_BENCH_WHISPER_BASE and YORL_BENCH_PARAKEET_CTC name the models, YORL_BENCH_SPEECH
// the speech folder (piper/NN.wav, long.wav); otherwise they are looked for in the cache
// the real-speech test keeps (.cache/real-speech/models-*/, speech-*/). YORL_THREADS_LOADS
// ("0,8,30"), YORL_THREADS_COUNTS (1 first, say "1,2"), YORL_THREADS_FORMS ("short,long") and
// YORL_THREADS_LONG_SECONDS (the whole file when unset) narrow a run.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/audio/reader.hpp"
#include "paired.hpp"
#include "support/bench_clip.hpp"
#include "support/bench_session.hpp"
#include "support/real_speech_cache.hpp"
#include "support/spin_load.hpp"
#include "transcribe.h"
#include "whisper/session.hpp"

namespace transcribe::bench::real_threads {

namespace fs = std::filesystem;

using bench::env_or;
using bench::real_speech_file;

inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

inline std::vector<int> numbers(const char* env, const std::string& fallback) {
  std::vector<int> out;
  std::stringstream in(env_or(env, fallback));
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

inline std::vector<int> loads() { return numbers("YORL_THREADS_LOADS", "0,8,30"); }

// 1, 2, 4, 8 and every usable core, those above the usable cores left out; 0 is the default.
inline std::vector<int> counts() {
  if (std::getenv("YORL_THREADS_COUNTS") != nullptr) return numbers("YORL_THREADS_COUNTS", "1");
  const int all = usable_cpus();
  std::vector<int> c;
  for (const int n : {1, 2, 4, 8})
    if (n < all) c.push_back(n);
  c.push_back(all);
  c.push_back(0);
  return c;
}

struct Times {
  double wall = 0, enc = 0, dec = 0;  // seconds; enc and dec 0 where the family has none apart
};

inline double seconds(const whisper::PerfCounter& c) { return static_cast<double>(c.us) * 1e-6; }

// One run of every clip, with the session's stage times summed over them.
inline Times run_all(transcribe_session* s, const std::vector<std::vector<float>>& clips, bool is_whisper) {
  Times t;
  for (const auto& pcm : clips) {
    t.wall += yorl::bench::seconds_of([&] { run_clip(s, pcm, Clip::kPlain); });
    if (is_whisper) {
      const whisper::RunPerf& p = static_cast<const whisper::WhisperSession*>(s)->perf;
      t.enc += seconds(p.enc_build) + seconds(p.enc_alloc) + seconds(p.enc_compute) + seconds(p.enc_tget);
      t.dec += seconds(p.cross_build) + seconds(p.cross_alloc) + seconds(p.cross_compute) + seconds(p.prompt_build) +
               seconds(p.prompt_alloc) + seconds(p.prompt_compute) + seconds(p.prompt_tget) + seconds(p.prompt_cpu) +
               seconds(p.step_build) + seconds(p.step_alloc) + seconds(p.step_compute) + seconds(p.step_tget) +
               seconds(p.step_cpu);
    } else {
      transcribe_timings tm;
      transcribe_timings_init(&tm);
      transcribe_get_timings(s, &tm);
      t.enc += tm.encode_ms * 1e-3;
    }
  }
  return t;
}

// Every count's times over one thread's, per round, each count in its own session; the
// order of the runs turns by one place each round.
inline void measure(const std::string& prefix, transcribe_model* model, const std::vector<std::vector<float>>& clips,
                    bool is_whisper, bool long_form, int load, int rounds) {
  const std::vector<int> cs = counts();
  std::deque<Session> sessions;
  for (const int n : cs) {
    transcribe_session* s = sessions.emplace_back(model, n).s;
    if (s == nullptr) return;
    const Times w = run_all(s, clips, is_whisper);  // the first run learns the machine
    std::fprintf(stderr, "%s threads %d: first run %.2f s (enc %.2f s, dec %.2f s)\n", prefix.c_str(), n, w.wall, w.enc,
                 w.dec);
  }
  std::vector<std::vector<Times>> got(cs.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < cs.size(); ++i) {
      const size_t at = (i + static_cast<size_t>(r)) % cs.size();
      got[at].push_back(run_all(sessions[at].s, clips, is_whisper));
    }
  for (size_t i = 1; i < cs.size(); ++i) {
    const std::string label = prefix + (cs[i] == 0 ? std::string("default") : std::to_string(cs[i])) + "/1";
    // Idle, 4 threads are to give 3x on long form; no count may be slower than one.
    const double target = load == 0 && long_form && cs[i] == 4 ? 1.0 / 3.0 : 1.0;
    std::vector<double> wall, enc, dec;
    for (int r = 0; r < rounds; ++r) {
      const Times& a = got[i][static_cast<size_t>(r)];
      const Times& one = got[0][static_cast<size_t>(r)];
      wall.push_back(a.wall / one.wall);
      if (one.enc > 0) enc.push_back(a.enc / one.enc);
      if (one.dec > 0) dec.push_back(a.dec / one.dec);
    }
    yorl::bench::print_ratio(label, wall, target);
    const double enc_target = load == 0 && cs[i] == 4 ? 1.0 / 3.5 : target;
    if (!enc.empty()) yorl::bench::print_ratio(label + ".encoder", enc, enc_target);
    if (is_whisper && !dec.empty()) yorl::bench::print_ratio(label + ".decoder", dec, target);
  }
  std::vector<double> one_s;
  for (const Times& t : got[0]) one_s.push_back(t.wall);
  yorl::bench::print_value(prefix + "1.seconds", one_s, "s", 0);
}

inline std::vector<std::vector<float>> read_clips(const std::vector<std::string>& paths, double max_seconds) {
  std::vector<std::vector<float>> out;
  for (const std::string& p : paths) {
    auto a = cli::read_whole(p, 16000);
    if (!a) return {};
    if (max_seconds > 0) a->resize(std::min(a->size(), static_cast<size_t>(max_seconds * 16000)));
    out.push_back(std::move(*a));
  }
  return out;
}

// `name` on `model_path`: short clips (four of 2-4 s, one after another) and long form.
inline void family(const std::string& name, const std::string& model_path, bool is_whisper, int rounds) {
  const std::string speech = bench::real_speech_folder();
  if (model_path.empty() || !fs::exists(model_path) || speech.empty()) {
    std::fprintf(stderr, "threads.%s: checkpoint or real speech missing, skipped\n", name.c_str());
    return;
  }
  std::vector<std::string> shorts;
  for (const char* f : {"00.wav", "01.wav", "02.wav", "03.wav"}) shorts.push_back((fs::path(speech) / "piper" / f).string());
  const double long_s = std::atof(env_or("YORL_THREADS_LONG_SECONDS", "0").c_str());
  const auto short_clips = read_clips(shorts, 0);
  const auto long_clip = read_clips({(fs::path(speech) / "long.wav").string()}, long_s);
  transcribe_model* model = nullptr;
  if (short_clips.empty() || long_clip.empty() ||
      transcribe_model_load_file(model_path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
    std::fprintf(stderr, "threads.%s: speech or model not read, skipped\n", name.c_str());
    return;
  }
  std::fprintf(stderr, "threads.%s: long form %.1f s, %d usable cores\n", name.c_str(),
               static_cast<double>(long_clip[0].size()) / 16000, usable_cpus());
  const std::string forms = "," + env_or("YORL_THREADS_FORMS", "short,long") + ",";
  for (const int load : loads()) {
    SpinLoad spin(load);
    const std::string at = ".load" + std::to_string(load) + ".";
    if (forms.find(",short,") != std::string::npos)
      measure("threads." + name + ".short" + at, model, short_clips, is_whisper, false, load, rounds);
    if (forms.find(",long,") != std::string::npos)
      measure("threads." + name + ".long" + at, model, long_clip, is_whisper, true, load, rounds);
  }
  transcribe_model_free(model);
}

}  // namespace transcribe::bench::real_threads
