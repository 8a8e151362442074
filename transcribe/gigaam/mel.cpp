// The family's own log-mel front end: windowed frames (from the first sample, or
// centred on each hop), a recursive radix-2 FFT on worker threads, the stored
// filter bank and a clamped logarithm.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/backend.hpp"
#include "gigaam/model.hpp"
#include "platform/blas.hpp"

namespace transcribe::gigaam {

namespace {

// What the workers share for one call. It owns nothing: the pointers refer to buffers of
// compute_log_mel, which joins the threads before those go away.
struct PowerJob {
  const HostMelFrontend* fe;
  const float* samples;
  int32_t n_frames;
  int32_t n_workers;
  float* power;  // n_frames rows of n_bins
};

// Handles frames index, index + n_workers, index + 2 * n_workers and so on. With 10 frames and 4
// workers, worker 1 takes 1, 5 and 9. Each frame writes its own row, so no lock is needed.
void power_spectrum_worker(const PowerJob& job, int32_t index) {
  const HostMelFrontend& fe = *job.fe;
  // Both buffers hold the scratch space that fft_radix2 asks for: 2n floats of input and 4n
  // complex values, or 8n floats, of output. They are allocated once per worker and reused.
  std::vector<float> frame(2 * static_cast<size_t>(fe.n_fft), 0.0f);
  std::vector<float> spectrum(8 * static_cast<size_t>(fe.n_fft), 0.0f);
  for (int32_t t = index; t < job.n_frames; t += job.n_workers) {
    // The window may be shorter than the transform, and the rest of the frame must then be zero.
    std::fill_n(frame.begin(), fe.n_fft, 0.0f);
    const float* src = job.samples + static_cast<int64_t>(t) * fe.hop_length;
    for (int32_t j = 0; j < fe.win_length; ++j) frame[static_cast<size_t>(j)] = src[j] * fe.window[static_cast<size_t>(j)];
    fft_radix2(frame.data(), fe.n_fft, spectrum.data());
    float* row = job.power + static_cast<int64_t>(t) * fe.n_bins;
    for (int32_t k = 0; k < fe.n_bins; ++k) {
      const float re = spectrum[2 * static_cast<size_t>(k)], im = spectrum[2 * static_cast<size_t>(k) + 1];
      row[k] = re * re + im * im;
    }
  }
}

}  // namespace

// Splits into even and odd samples while n is even, then falls back to a direct sum. For n = 400
// the sizes run 400, 200, 100, 50, 25, and the 25-point pieces are summed directly.
void fft_radix2(float* x, int32_t n, float* X) {
  if (n == 1) {
    X[0] = x[0];
    X[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    for (int32_t k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (int32_t j = 0; j < n; ++j) {
        const double theta = (static_cast<double>(j) * (static_cast<double>(k) * -2.0 * M_PI)) / n;
        re += x[j] * std::cos(theta);
        im += x[j] * std::sin(theta);
      }
      X[2 * k] = static_cast<float>(re);
      X[2 * k + 1] = static_cast<float>(im);
    }
    return;
  }
  const int32_t h = n / 2;
  // The halves are gathered in x[n..2n), leaving the first n values intact; the odd pass still has
  // to read them after the even pass is done.
  for (int32_t i = 0; i < h; ++i) x[n + i] = x[2 * i];
  fft_radix2(x + n, h, X + 2 * n);
  for (int32_t i = 0; i < h; ++i) x[n + i] = x[2 * i + 1];
  // The odd result starts right behind the n floats of the even result. This call may overwrite
  // the even call's scratch, but not its result.
  fft_radix2(x + n, h, X + 2 * (n + h));
  const float* E = X + 2 * n;
  const float* O = X + 2 * (n + h);
  for (int32_t k = 0; k < h; ++k) {
    const double phi = (static_cast<double>(k) * -2.0 * M_PI) / n;
    const float wr = static_cast<float>(std::cos(phi)), wi = static_cast<float>(std::sin(phi));
    const float tr = wr * O[2 * k] - wi * O[2 * k + 1];
    const float ti = wr * O[2 * k + 1] + wi * O[2 * k];
    const float er = E[2 * k], ei = E[2 * k + 1];
    // One twiddled product serves two bins, since the factor for k + h is the negative of the one
    // for k.
    X[2 * k] = er + tr;
    X[2 * k + 1] = ei + ti;
    X[2 * (k + h)] = er - tr;
    X[2 * (k + h) + 1] = ei - ti;
  }
}

int32_t min_mel_samples(const HostMelFrontend& fe) {
  // A reflection needs a sample beyond the one it mirrors at.
  return fe.center ? fe.n_fft / 2 + 1 : fe.win_length;
}

// Zero means no usable frame count. For 16000 samples, a hop of 160 and a window of 400, the plain
// layout gives 15600 / 160 + 1 = 98 frames and the centred one 16000 / 160 + 1 = 101.
int32_t count_mel_frames(const HostMelFrontend& fe, int64_t n_samples) {
  if (n_samples < min_mel_samples(fe) || fe.hop_length < 1) return 0;
  const int64_t n = fe.center ? n_samples / fe.hop_length + 1 : (n_samples - fe.win_length) / fe.hop_length + 1;
  return n > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(n);
}

transcribe_status compute_log_mel(const HostMelFrontend& fe, const float* samples, int32_t n_samples,
                                  std::vector<float>& out, int32_t& n_frames, int32_t n_threads) {
  if (samples == nullptr || min_mel_samples(fe) > n_samples) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int32_t T = count_mel_frames(fe, n_samples);
  if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  n_frames = T;
  // Centred: frame t is centred on sample t * hop of the signal reflected by n_fft / 2 at both ends.
  std::vector<float> padded;
  if (fe.center) {
    const int32_t p = fe.n_fft / 2;
    padded.resize(static_cast<size_t>(n_samples) + 2 * static_cast<size_t>(p));
    std::copy_n(samples, n_samples, padded.begin() + p);
    for (int32_t i = 0; i < p; ++i) {
      padded[static_cast<size_t>(p - 1 - i)] = samples[i + 1];
      padded[static_cast<size_t>(p + n_samples + i)] = samples[n_samples - 2 - i];
    }
    samples = padded.data();
  }
  out.assign(static_cast<size_t>(fe.n_mels) * static_cast<size_t>(T), 0.0f);
  std::vector<float> power(static_cast<size_t>(fe.n_bins) * static_cast<size_t>(T), 0.0f);
  int32_t W = n_threads >= 1 ? n_threads : resolve_thread_count(8);
  // More workers than frames would leave some with nothing to do.
  W = std::max(1, std::min(W, T));
  const PowerJob job{&fe, samples, T, W, power.data()};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(W - 1));
  for (int32_t i = 1; i < W; ++i) workers.emplace_back(power_spectrum_worker, std::cref(job), i);
  // The calling thread takes share 0, so only W - 1 threads are started.
  power_spectrum_worker(job, 0);
  for (std::thread& t : workers) t.join();
  // The power matrix is stored frame by frame and is transposed here, which gives the mel-major
  // output of n_mels rows of T.
  platform::sgemm_row_major(false, true, fe.n_mels, T, fe.n_bins, 1.0f, fe.filterbank.data(), fe.n_bins, power.data(),
                            fe.n_bins, 0.0f, out.data(), T);
  // The lower clamp keeps log away from zero: silence becomes about -20.7 instead of minus
  // infinity.
  for (float& v : out) v = std::log(std::min(std::max(v, 1e-9f), 1e9f));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
