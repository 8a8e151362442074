// The log-mel front end against its transforms alone: FFTW planned as the front end plans it
// (estimated) and planned at its best (measured), the same sizes, the same double precision
// and the same frames, one thread.
// Whisper's settings on a short clip padded to its 30 s window (as a run pads it)
// and on 30 s of speech; Parakeet's on the clip and on the 30 s. Each ratio is the
// front end's time over the transforms' time, round by round.
//
// Speech: YORL_BENCH_SPEECH names the folder (piper/NN.wav, long.wav); otherwise it
// is looked for in the cache the real-speech test keeps (.cache/real-speech/speech-*/).
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/audio/reader.hpp"
#include "../front_end_configs.hpp"
#include "frontend/mel.hpp"
#include "paired.hpp"
#include "support/real_speech_cache.hpp"

namespace {

namespace fs = std::filesystem;

using transcribe::test::parakeet_mel_config;
using transcribe::test::whisper_mel_config;

// The frames' transforms and nothing else: each frame of the centred input read
// into doubles and transformed.
class Transforms {
 public:
  Transforms(int32_t n_fft, int32_t hop, const std::vector<float>& pcm, int32_t frames, unsigned flags)
      : n_(n_fft), hop_(hop), frames_(frames) {
    padded_.assign(pcm.size() + static_cast<size_t>(n_fft), 0.0f);
    std::copy(pcm.begin(), pcm.end(), padded_.begin() + n_fft / 2);
    in_ = fftw_alloc_real(static_cast<size_t>(n_fft));
    out_ = fftw_alloc_complex(static_cast<size_t>(n_fft / 2 + 1));
    // An estimate would take up what an earlier measured plan of the size left in the wisdom.
    if (!(flags & FFTW_MEASURE)) fftw_forget_wisdom();
    plan_ = fftw_plan_dft_r2c_1d(n_fft, in_, out_, flags);
  }
  ~Transforms() {
    fftw_destroy_plan(plan_);
    fftw_free(in_);
    fftw_free(out_);
  }
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;
  void run() {
    for (int32_t t = 0; t < frames_; ++t) {
      const float* src = padded_.data() + static_cast<size_t>(t) * hop_;
      for (int32_t k = 0; k < n_; ++k) in_[k] = src[k];
      fftw_execute(plan_);
      sink_ += out_[t % (n_ / 2 + 1)][0];
    }
  }
  double sink_ = 0;

 private:
  int32_t n_, hop_, frames_;
  std::vector<float> padded_;
  double* in_;
  fftw_complex* out_;
  fftw_plan plan_;
};

bool measure(const std::string& name, const transcribe::MelFrontendConfig& cfg, const std::vector<float>& pcm,
             int rounds) {
  transcribe::MelFrontend fe(cfg);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  if (fe.compute(pcm.data(), pcm.size(), out, mels, frames, 1) != TRANSCRIBE_STATUS_OK) {
    std::fprintf(stderr, "mel.%s: the front end refused the clip\n", name.c_str());
    return false;
  }
  const int32_t transforms = static_cast<int32_t>(pcm.size() / static_cast<size_t>(cfg.hop_length)) + 1;
  Transforms estimated(cfg.n_fft, cfg.hop_length, pcm, transforms, FFTW_ESTIMATE);
  Transforms measured(cfg.n_fft, cfg.hop_length, pcm, transforms, FFTW_MEASURE);
  // A few milliseconds or more per timed call.
  const int reps = std::max(1, 30000 / transforms);
  estimated.run();
  measured.run();
  const auto over_engine = yorl::bench::rotated_ratios(
      rounds, [&] { for (int i = 0; i < reps; ++i) fe.compute(pcm.data(), pcm.size(), out, mels, frames, 1); },
      {[&] { for (int i = 0; i < reps; ++i) estimated.run(); }, [&] { for (int i = 0; i < reps; ++i) measured.run(); }});
  std::vector<double> ratios[2];
  for (int k = 0; k < 2; ++k)
    for (double r : over_engine[k]) ratios[k].push_back(r > 0 ? 1.0 / r : 0);
  std::vector<double> fft_us;
  for (int i = 0; i < 3; ++i) fft_us.push_back(yorl::bench::seconds_of([&] { estimated.run(); }) * 1e6 / transforms);
  std::printf("# mel.%s: %.2f s of audio, %d transforms of %d points\n", name.c_str(),
              static_cast<double>(pcm.size()) / 16000, transforms, cfg.n_fft);
  yorl::bench::print_value("mel." + name + ".fft_us_per_frame", fft_us, "us", 0);
  yorl::bench::print_ratio("mel." + name + ".logmel_over_fft", ratios[0], 1.5);
  // For reference: measuring stalls each process 85-150 ms per size and picks plans by timing, so
  // the front end does not.
  yorl::bench::print_ratio("mel." + name + ".logmel_over_measured_fft", ratios[1], 0);
  return true;
}

}  // namespace

int main() {
  const std::string speech = transcribe::bench::real_speech_folder();
  if (speech.empty()) {
    std::fprintf(stderr, "mel bench: no real speech (YORL_BENCH_SPEECH or the real-speech cache), skipped\n");
    return 0;
  }
  auto clip = transcribe::cli::read_whole((fs::path(speech) / "piper" / "00.wav").string(), 16000);
  auto long_form = transcribe::cli::read_whole((fs::path(speech) / "long.wav").string(), 16000);
  if (!clip || !long_form || long_form->size() < 480000) {
    std::fprintf(stderr, "mel bench: the speech files did not read, skipped\n");
    return 0;
  }
  std::vector<float> padded(480000, 0.0f);  // a run pads a short clip to the 30 s window
  std::copy_n(clip->begin(), std::min(clip->size(), padded.size()), padded.begin());
  std::vector<float> speech30(long_form->begin(), long_form->begin() + 480000);

  const int rounds = yorl::bench::rounds(15);
  bool ok = measure("whisper.clip_in_window", whisper_mel_config(), padded, rounds);
  ok = measure("whisper.speech_30s", whisper_mel_config(), speech30, rounds) && ok;
  ok = measure("parakeet.clip", parakeet_mel_config(), *clip, rounds) && ok;
  ok = measure("parakeet.speech_30s", parakeet_mel_config(), speech30, rounds) && ok;
  return ok ? 0 : 1;
}
