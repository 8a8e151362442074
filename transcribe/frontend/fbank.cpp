/*
 * Turns raw samples into stacked log mel features. The constructor derives everything that depends
 * only on the configuration: the transform size, the triangle weights, the window and the FFT
 * plan. compute() then works in two passes: each frame is centred, pre-emphasised, windowed,
 * transformed and summed into log bands, and afterwards neighbouring frames are joined into wider
 * rows and optionally normalised. The second pass needs the first one complete, since a row also
 * reads frames after its own position.
 */
#include "frontend/fbank.hpp"

#include "platform/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace transcribe {
namespace {

double kaldi_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

constexpr float kPreEmphasis = 0.97f;
// 1 - 0.97 as a float, which is what the first sample is scaled by.
constexpr float kFirstSampleScale = 0.029999971f;
constexpr float kEnergyFloor = 1.1920929e-07f;

}  // namespace

Fbank::Fbank(FbankConfig config) : config_(std::move(config)) {
    // The smallest power of two that holds a frame: a frame_length of 400 gives 512, hence 257
    // bins.
    n_fft_ = 1;
    while (n_fft_ < config_.frame_length) n_fft_ *= 2;
    const int32_t bins = n_fft_ / 2 + 1;

    const double mel_low = kaldi_mel(20.0);
    const double mel_high = kaldi_mel(config_.sample_rate * 0.5);
    // num_mels triangles that each overlap half of the next need num_mels + 2 evenly spaced edges,
    // so num_mels + 1 steps.
    const double delta = (mel_high - mel_low) / (config_.num_mels + 1);
    bank_.assign(static_cast<size_t>(config_.num_mels) * bins, 0.0f);
    // Kaldi's triangles are straight in the mel domain, not in hertz.
    for (int32_t b = 0; b < config_.num_mels; ++b) {
        const double left = mel_low + b * delta;
        const double centre = mel_low + (b + 1) * delta;
        const double right = mel_low + (b + 2) * delta;
        for (int32_t k = 0; k < bins; ++k) {
            const double f = kaldi_mel(static_cast<double>(k) * config_.sample_rate / n_fft_);
            double w = 0.0;
            if (f > left && f <= centre) {
                w = (f - left) / (centre - left);
            } else if (f > centre && f < right) {
                w = (right - f) / (right - centre);
            }
            bank_[static_cast<size_t>(b) * bins + k] = static_cast<float>(std::max(0.0, w));
        }
    }

    window_.assign(static_cast<size_t>(std::max(config_.frame_length, 0)), 1.0f);
    // A one-sample window keeps its 1.0, as the formula would divide by zero.
    if (config_.frame_length > 1) {
        for (int32_t i = 0; i < config_.frame_length; ++i) {
            window_[i] = static_cast<float>(
                0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (config_.frame_length - 1)));
        }
    }
    fft_ = std::make_unique<platform::RealFft>(n_fft_);
}

Fbank::~Fbank() = default;

int32_t Fbank::compute(const float* samples, size_t n_samples, std::vector<float>& out) const {
    out.clear();
    const int32_t len = config_.frame_length;
    if (samples == nullptr || len < 1 || n_samples < static_cast<size_t>(len)) return 0;

    // Only whole frames count, with no padding at the end: 16000 samples, length 400 and shift 160
    // give 15600 / 160 + 1 = 98.
    const int32_t n_frames = static_cast<int32_t>((n_samples - len) / config_.frame_shift + 1);
    const int32_t bins = n_fft_ / 2 + 1;
    const int32_t mels = config_.num_mels;
    const float scale = config_.upscale_samples ? 32768.0f : 1.0f;

    std::vector<float> feats(static_cast<size_t>(n_frames) * mels);
    std::vector<float> x(len);
    std::vector<float> power(bins);
    platform::RealFft::Scratch scratch(*fft_);
    double* in = scratch.input();

    for (int32_t t = 0; t < n_frames; ++t) {
        const float* src = samples + static_cast<size_t>(t) * config_.frame_shift;
        // Summed in double so that a constant frame loses its offset exactly.
        double sum = 0.0;
        for (int32_t i = 0; i < len; ++i) {
            x[i] = src[i] * scale;
            sum += x[i];
        }
        const float mean = static_cast<float>(sum / len);
        for (int32_t i = 0; i < len; ++i) x[i] -= mean;
        // Runs from the end so that x[i - 1] still holds its value from before the filter. The
        // first sample has no predecessor and is treated as its own.
        for (int32_t i = len - 1; i >= 1; --i) x[i] -= kPreEmphasis * x[i - 1];
        x[0] *= kFirstSampleScale;

        for (int32_t i = 0; i < len; ++i) in[i] = static_cast<double>(x[i] * window_[i]);
        for (int32_t i = len; i < n_fft_; ++i) in[i] = 0.0;
        fft_->power(scratch, power.data());

        float* row = feats.data() + static_cast<size_t>(t) * mels;
        for (int32_t b = 0; b < mels; ++b) {
            const float* w = bank_.data() + static_cast<size_t>(b) * bins;
            float e = 0.0f;
            for (int32_t k = 0; k < bins; ++k) e += w[k] * power[k];
            // The floor keeps silence finite: a band with no energy comes out near -15.94.
            row[b] = std::log(std::max(e, kEnergyFloor));
        }
    }

    const int32_t lfr_n = config_.lfr_n;
    const int32_t lfr_m = config_.lfr_m;
    // Rounds up, so leftover frames still get a row: 10 frames with lfr_n 6 give 15 / 6 = 2.
    const int32_t n_out = (n_frames - 1 + lfr_n) / lfr_n;
    const int32_t left_pad = (lfr_m - 1) / 2;
    const int32_t dim = config_.feature_dim;
    out.assign(static_cast<size_t>(n_out) * dim, 0.0f);
    for (int32_t i = 0; i < n_out; ++i) {
        float* dst = out.data() + static_cast<size_t>(i) * dim;
        for (int32_t j = 0; j < lfr_m; ++j) {
            // Past either end the edge frame is repeated. With lfr_m 7 the left pad is 3, so row 0
            // stacks frames 0, 0, 0, 0, 1, 2, 3.
            const int32_t s = std::clamp(i * lfr_n + j - left_pad, 0, n_frames - 1);
            std::copy_n(feats.data() + static_cast<size_t>(s) * mels, mels, dst + static_cast<size_t>(j) * mels);
        }
        if (config_.apply_cmvn) {
            // The shift is added before scaling, so its table must already carry the sign.
            for (int32_t d = 0; d < dim; ++d) dst[d] = (dst[d] + config_.cmvn_shift[d]) * config_.cmvn_scale[d];
        }
    }
    return n_out;
}

}  // namespace transcribe
