// The token decoder against the memory: a step at batch 1 streams the decoder's
// weights (the token embedding among them, as the output projection) and the self
// and cross key/value caches once, so its bytes over its time is an effective
// bandwidth, read beside a STREAM-style triad on the same thread count. Each round
// runs every file at 1 and 4 threads on long-form real speech, each run next to a
// triad, which goes first flipping every round.
//
// Prints, per file type and thread count:
//   decoder.<type>.t<N>.triad_over_decoder   triad bandwidth / decoder's (≤ 1/0.6)
//   decoder.<type>.t<N>.overhead             graph build, allocation, logits read and
//                                            sampling as a share of a step (≤ 0.05)
//   decoder.<type>.t<N>.gbps, .triad_gbps, .step_ms
//   decoder.<a>_over_<b>.t<N>                time per token over bytes per token of a
//                                            against b (≤ 1: at least in proportion)
//   decoder.stream.<a>_over_<b>.t<N>         seconds per byte of the least a product of
//                                            type a does, over b's (memory_pace.hpp):
//                                            how low the line above can go where both
//                                            read at the memory's pace
//
// Files: YORL_BENCH_WHISPER_MODELS (paths separated by commas; Whisper files of one
// size in several types), else every whisper-*.gguf of the real-speech cache;
// YORL_BENCH_SPEECH the speech folder holding long.wav, else the cache's.
// YORL_DECODER_BENCH_SECONDS cuts the long form (the whole file when unset).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/audio/reader.hpp"
#include "support/bench_clip.hpp"
#include "paired.hpp"
#include "support/bench_session.hpp"
#include "memory_pace.hpp"
#include "support/real_speech_cache.hpp"
#include "transcribe.h"
#include "whisper/model.hpp"
#include "whisper/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace tb = transcribe::bench;
namespace tw = transcribe::whisper;

using tb::env_or;

std::vector<std::string> model_paths() {
  std::vector<std::string> out;
  std::stringstream in(env_or("YORL_BENCH_WHISPER_MODELS", ""));
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  if (!out.empty()) return out;
  std::error_code ec;
  for (const auto& dir : tb::real_speech_folders("models")) {
    for (const auto& f : fs::directory_iterator(dir, ec)) {
      const std::string name = f.path().filename().string();
      if (name.starts_with("whisper-") && name.ends_with(".gguf")) out.push_back(f.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The decoder tensors a step reads whole: all but the cross-attention key and value
// projections (used once a window, to fill the cross cache) and the position table
// (one row a step).
uint64_t step_weight_bytes(const tw::WhisperModel& m) {
  uint64_t bytes = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(m.weights_ctx.get()); t != nullptr; t = ggml_get_next_tensor(m.weights_ctx.get(), t)) {
    const std::string name = ggml_get_name(t);
    if (!name.starts_with("dec.") || name == "dec.pos_emb.weight") continue;
    if (name.find("cross_attn.k.") != std::string::npos || name.find("cross_attn.v.") != std::string::npos) continue;
    bytes += ggml_nbytes(t);
  }
  return bytes;
}

struct Step {
  double seconds = 0;   // per step
  double overhead = 0;  // build, allocation, logits read and sampling, as a share of a step
  double bytes = 0;     // read per step
};

Step run_once(transcribe_session* s, const std::vector<float>& pcm, uint64_t weight_bytes) {
  tb::run_clip(s, pcm, tb::Clip::kPlain);
  const auto& ws = *static_cast<const tw::WhisperSession*>(s);
  const tw::RunPerf& p = ws.perf;
  const double other = static_cast<double>(p.step_build.us + p.step_alloc.us + p.step_tget.us + p.step_cpu.us);
  const double total = other + static_cast<double>(p.step_compute.us);
  const int32_t n = std::max(1, p.step_compute.count);
  const tw::KvCache& kv = ws.kv_cache;
  const double es = kv.k_self != nullptr ? static_cast<double>(ggml_element_size(kv.k_self)) : 0;
  const double layers = kv.n_ctx > 0 ? static_cast<double>(ggml_nelements(kv.k_self)) / kv.n_ctx : 0;  // rows * D
  const int64_t cap = kv.n_cross_cap > 0 ? kv.n_cross_cap : ws.n_audio_ctx;
  const double cross = 2.0 * static_cast<double>(cap) * layers * es;
  const double self = 2.0 * static_cast<double>(p.step_keys) / n * layers * es;
  return {total * 1e-6 / n, total > 0 ? other / total : 0, static_cast<double>(weight_bytes) + cross + self};
}

struct Subject {
  std::string type;
  uint64_t weight_bytes = 0;
  int threads = 1;
  std::unique_ptr<tb::Session> session;
  std::vector<double> ratio, overhead, gbps, triad_gbps, step_ms;
  std::vector<Step> steps;
};

}  // namespace

int main() {
  transcribe_log_set([](int32_t level, const char* text, void*) {
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
  transcribe_init_backends(YORL_BIN_DIR);
  const std::vector<std::string> paths = model_paths();
  const std::string speech = tb::real_speech_folder();
  if (paths.empty() || speech.empty()) {
    std::fprintf(stderr, "decoder: no Whisper checkpoint or no real speech, skipped\n");
    return 0;
  }
  auto audio = transcribe::cli::read_whole((fs::path(speech) / "long.wav").string(), 16000);
  if (!audio) {
    std::fprintf(stderr, "decoder: %s/long.wav not read, skipped\n", speech.c_str());
    return 0;
  }
  std::vector<float> pcm = std::move(*audio);
  const double cut = std::atof(env_or("YORL_DECODER_BENCH_SECONDS", "0").c_str());
  if (cut > 0) pcm.resize(std::min(pcm.size(), static_cast<size_t>(cut * 16000)));

  std::vector<std::unique_ptr<tb::Model>> models;
  std::vector<Subject> subjects;
  for (const std::string& path : paths) {
    auto m = std::make_unique<tb::Model>(path);
    if (m->model == nullptr || std::string(transcribe_model_arch_string(m->model)) != "whisper") {
      std::fprintf(stderr, "decoder: %s is no Whisper file that loads, skipped\n", path.c_str());
      continue;
    }
    const auto& wm = *static_cast<const tw::WhisperModel*>(m->model);
    for (const int threads : {1, 4}) {
      Subject& s = subjects.emplace_back();
      s.type = ggml_type_name(wm.weights.dec_layers.at(0).fc1_w->type);
      s.weight_bytes = step_weight_bytes(wm);
      s.threads = threads;
      s.session = std::make_unique<tb::Session>(m->model, threads);
      if (s.session->s == nullptr) {
        subjects.pop_back();
        continue;
      }
      run_once(s.session->s, pcm, s.weight_bytes);  // the first run learns the machine
      std::fprintf(stderr, "decoder: %s at %d threads, %.1f MB of weights a step, %.1f s of speech\n", s.type.c_str(),
                   threads, static_cast<double>(s.weight_bytes) / 1e6, static_cast<double>(pcm.size()) / 16000);
    }
    models.push_back(std::move(m));
  }

  // The files compared at a thread count run back to back, the order turned each
  // round: on a machine whose speed drifts from one second to the next, a pair
  // minutes apart measured the drift more than the files.
  std::vector<size_t> order(subjects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return subjects[a].threads < subjects[b].threads; });
  tb::Triad triad(size_t{1} << 26);  // three arrays of 256 MiB
  tb::StreamFloor floor(size_t{256} << 20);
  const std::map<std::string, tb::StreamKind> kinds{
      {"f32", tb::StreamKind::kF32}, {"f16", tb::StreamKind::kF16}, {"q8_0", tb::StreamKind::kQ8}};
  std::map<std::pair<std::string, int>, std::vector<double>> per_byte;  // seconds per byte, a round each
  const int rounds = yorl::bench::rounds(3);
  for (int r = 0; r < rounds; ++r) {
    if (floor.ok())
      for (const int threads : {1, 4})
        for (size_t k = 0; k < kinds.size(); ++k) {
          auto it = std::next(kinds.begin(), static_cast<std::ptrdiff_t>((k + static_cast<size_t>(r)) % kinds.size()));
          per_byte[{it->first, threads}].push_back(floor.seconds_per_byte(it->second, threads));
        }
    for (size_t i = 0; i < order.size(); ++i) {
      Subject& s = subjects[order[r % 2 == 0 ? i : order.size() - 1 - i]];
      double bw = 0;
      Step st;
      if (r % 2 == 0) bw = triad.bandwidth(s.threads);
      st = run_once(s.session->s, pcm, s.weight_bytes);
      if (r % 2 != 0) bw = triad.bandwidth(s.threads);
      const double eff = st.bytes / st.seconds;
      s.ratio.push_back(bw / eff);
      s.overhead.push_back(st.overhead);
      s.gbps.push_back(eff * 1e-9);
      s.triad_gbps.push_back(bw * 1e-9);
      s.step_ms.push_back(st.seconds * 1e3);
      s.steps.push_back(st);
    }
  }

  std::map<std::pair<std::string, int>, const Subject*> by;
  for (const Subject& s : subjects) {
    const std::string at = "decoder." + s.type + ".t" + std::to_string(s.threads);
    yorl::bench::print_ratio(at + ".triad_over_decoder", s.ratio, 1.0 / 0.6);
    yorl::bench::print_ratio(at + ".overhead", s.overhead, 0.05);
    yorl::bench::print_value(at + ".gbps", s.gbps, "GB/s", 0);
    yorl::bench::print_value(at + ".triad_gbps", s.triad_gbps, "GB/s", 0);
    yorl::bench::print_value(at + ".step_ms", s.step_ms, "ms", 0);
    by[{s.type, s.threads}] = &s;
  }
  // Fewer bytes should mean less time in the same proportion, round by round.
  for (const auto& [a, b] : {std::pair{"q8_0", "f16"}, std::pair{"f16", "f32"}})
    for (const int threads : {1, 4}) {
      const auto ia = by.find({a, threads}), ib = by.find({b, threads});
      if (ia == by.end() || ib == by.end()) continue;
      std::vector<double> rel;
      for (int r = 0; r < rounds; ++r) {
        const Step& sa = ia->second->steps[static_cast<size_t>(r)];
        const Step& sb = ib->second->steps[static_cast<size_t>(r)];
        rel.push_back((sa.seconds / sb.seconds) / (sa.bytes / sb.bytes));
      }
      yorl::bench::print_ratio(std::string("decoder.") + a + "_over_" + b + ".t" + std::to_string(threads), rel, 1.0);
      const std::vector<double>& fa = per_byte[{a, threads}];
      const std::vector<double>& fb = per_byte[{b, threads}];
      std::vector<double> floor_rel;
      for (size_t k = 0; k < std::min(fa.size(), fb.size()); ++k) floor_rel.push_back(fa[k] / fb[k]);
      if (!floor_rel.empty())
        yorl::bench::print_value(std::string("decoder.stream.") + a + "_over_" + b + ".t" + std::to_string(threads),
                                 floor_rel, "x", 0);
    }
  return 0;
}
