#include "frontend/mel.hpp"

#include "core/backend.hpp"
#include "platform/blas.hpp"
#include "platform/fft.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <thread>

namespace transcribe {
namespace {

constexpr double kSlaneyHzPerMel = 200.0 / 3.0;
constexpr double kSlaneyBreakHz = 1000.0;
constexpr double kSlaneyBreakMel = kSlaneyBreakHz / kSlaneyHzPerMel;
const double kSlaneyLogStep = std::log(6.4) / 27.0;

bool is_pow2(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Runs fn(worker) for workers 0..n-1, worker 0 on the calling thread, and
// hands the first failure of any worker back to the caller after the join.
template <typename Fn>
void run_workers(int32_t n_workers, Fn fn) {
    std::vector<std::exception_ptr> errors(static_cast<size_t>(std::max(n_workers, 1)));
    auto guarded = [&](int32_t w) {
        try {
            fn(w);
        } catch (...) {
            errors[static_cast<size_t>(w)] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(errors.size() - 1);
        for (int32_t w = 1; w < n_workers; ++w) threads.emplace_back(guarded, w);
        guarded(0);
    }
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace

double slaney_mel(double hz) {
    if (hz < kSlaneyBreakHz) return hz / kSlaneyHzPerMel;
    return kSlaneyBreakMel + std::log(hz / kSlaneyBreakHz) / kSlaneyLogStep;
}

double slaney_hz(double mel) {
    if (mel >= kSlaneyBreakMel) return kSlaneyBreakHz * std::exp((mel - kSlaneyBreakMel) * kSlaneyLogStep);
    return mel * kSlaneyHzPerMel;
}

double htk_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

double htk_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<float> htk_filterbank(const MelFrontendConfig& cfg) {
    const int32_t mels = cfg.num_mels;
    const int32_t bins = cfg.n_fft / 2 + 1;
    const double mel_lo = htk_mel(cfg.f_min);
    const double mel_hi = htk_mel(cfg.f_max);
    std::vector<double> edges(static_cast<size_t>(mels) + 2);
    for (size_t i = 0; i < edges.size(); ++i) {
        edges[i] = htk_hz(mel_lo + static_cast<double>(i) * (mel_hi - mel_lo) / (mels + 1));
    }
    std::vector<float> bank(static_cast<size_t>(mels) * bins, 0.0f);
    for (int32_t m = 0; m < mels; ++m) {
        const double d0 = edges[m + 1] - edges[m];
        const double d1 = edges[m + 2] - edges[m + 1];
        for (int32_t k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * cfg.sample_rate / cfg.n_fft;
            const double w = std::max(0.0, std::min((f - edges[m]) / d0, (edges[m + 2] - f) / d1));
            bank[static_cast<size_t>(m) * bins + k] = static_cast<float>(w);
        }
    }
    return bank;
}

void dft_real(const float* x, int32_t stride, int32_t n, int32_t n_fft, const float* cos_table,
              const float* sin_table, float* re, float* im) {
    if (n == 1) {
        re[0] = x[0];
        im[0] = 0.0f;
        return;
    }
    const int32_t step = n_fft / n;
    if (n % 2 == 0) {
        // Even half into [0, n/2), odd half into [n/2, n), then combine in
        // place: each pair (k, k + n/2) is read before it is written.
        const int32_t half = n / 2;
        dft_real(x, stride * 2, half, n_fft, cos_table, sin_table, re, im);
        dft_real(x + stride, stride * 2, half, n_fft, cos_table, sin_table, re + half, im + half);
        for (int32_t k = 0; k < half; ++k) {
            const float c = cos_table[k * step];
            const float s = sin_table[k * step];
            const float ore = re[k + half];
            const float oim = im[k + half];
            // W^k = c - i s
            const float wre = c * ore + s * oim;
            const float wim = c * oim - s * ore;
            const float ere = re[k];
            const float eim = im[k];
            re[k] = ere + wre;
            im[k] = eim + wim;
            re[k + half] = ere - wre;
            im[k + half] = eim - wim;
        }
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        float sr = 0.0f;
        float si = 0.0f;
        for (int32_t j = 0; j < n; ++j) {
            const int64_t q = (static_cast<int64_t>(j) * k * step) % n_fft;
            const float v = x[static_cast<size_t>(j) * stride];
            sr += v * cos_table[q];
            si -= v * sin_table[q];
        }
        re[k] = sr;
        im[k] = si;
    }
}

MelFrontend::MelFrontend(MelFrontendConfig config) : config_(std::move(config)) {
    const int32_t n_fft = config_.n_fft;
    const int32_t win = config_.win_length;
    n_bins_ = n_fft / 2 + 1;

    window_values_.assign(static_cast<size_t>(n_fft), 0.0);
    if (!config_.window_table.empty()) {
        const int32_t offset = config_.pad_mode == "none" ? 0 : (n_fft - win) / 2;
        const size_t count = std::min(static_cast<size_t>(win), config_.window_table.size());
        for (size_t i = 0; i < count; ++i) window_values_[offset + i] = config_.window_table[i];
    } else {
        const int32_t offset = (n_fft - win) / 2;
        const double denom = config_.window == "hann_periodic" ? win : win - 1;
        for (int32_t i = 0; i < win; ++i) {
            // A one-point symmetric window divides by zero; it is a single 1.
            const double w = denom > 0 ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / denom) : 1.0;
            window_values_[offset + i] = w;
        }
    }

    if (!config_.filterbank.empty()) {
        filterbank_ = config_.filterbank;
    } else {
        const int32_t mels = config_.num_mels;
        const double mel_lo = slaney_mel(config_.f_min);
        const double mel_hi = slaney_mel(config_.f_max);
        std::vector<double> edges(static_cast<size_t>(mels) + 2);
        for (size_t i = 0; i < edges.size(); ++i) {
            edges[i] = slaney_hz(mel_lo + static_cast<double>(i) * (mel_hi - mel_lo) / (mels + 1));
        }
        filterbank_.assign(static_cast<size_t>(mels) * n_bins_, 0.0f);
        for (int32_t m = 0; m < mels; ++m) {
            const double d0 = edges[m + 1] - edges[m];
            const double d1 = edges[m + 2] - edges[m + 1];
            const double norm = 2.0 / (edges[m + 2] - edges[m]);
            for (int32_t k = 0; k < n_bins_; ++k) {
                const double f = static_cast<double>(k) * config_.sample_rate / n_fft;
                const double w = std::max(0.0, std::min((f - edges[m]) / d0, (edges[m + 2] - f) / d1));
                filterbank_[static_cast<size_t>(m) * n_bins_ + k] = static_cast<float>(norm * w);
            }
        }
    }

    if (is_pow2(n_fft)) {
        fft_ = std::make_unique<platform::RealFft>(n_fft);
    } else {
        dft_cos_.resize(static_cast<size_t>(std::max(n_fft, 0)));
        dft_sin_.resize(dft_cos_.size());
        for (int32_t j = 0; j < n_fft; ++j) {
            dft_cos_[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * j / n_fft));
            dft_sin_[j] = static_cast<float>(std::sin(2.0 * std::numbers::pi * j / n_fft));
        }
    }
}

MelFrontend::~MelFrontend() = default;

int64_t MelFrontend::min_samples(int32_t frames) const {
    const std::string& norm = config_.normalize;
    // The two log10 scalings drop the last frame.
    const int64_t drop = norm == "global" || norm == "per_utterance" ? 1 : 0;
    const int64_t hop = config_.hop_length;
    if (config_.pad_mode == "none") {
        const int64_t need = std::max<int64_t>(frames, 1) + drop;
        return config_.win_length + (need - 1) * hop;
    }
    const int64_t need = std::max<int64_t>(std::max<int64_t>(frames, 1) + drop, 2);
    int64_t n = config_.ceil_frames ? (need - 1) * hop + 1 : (need - 1) * hop;
    if (config_.pad_mode != "constant") n = std::max<int64_t>(n, config_.n_fft / 2 + 1);
    return std::max<int64_t>(n, 1);
}

float MelFrontend::log_of(float mel, bool log10_mode) const {
    if (log10_mode) return std::log10(std::max(mel, 1e-10f));
    if (config_.log_clamp_min > 0.0f) return std::log(std::max(mel, config_.log_clamp_min));
    return std::log(mel + 5.960464477539063e-8f);
}

void MelFrontend::spectrum_pow2(const std::vector<float>& buffer, int32_t n_frames, int32_t n_workers,
                                std::vector<float>& mel) const {
    const int32_t n_fft = config_.n_fft;
    const int32_t hop = config_.hop_length;
    std::vector<float> power(static_cast<size_t>(n_frames) * n_bins_);
    run_workers(n_workers, [&](int32_t w) {
        platform::RealFft::Scratch scratch(*fft_);
        double* in = scratch.input();
        for (int32_t t = w; t < n_frames; t += n_workers) {
            const float* src = buffer.data() + static_cast<size_t>(t) * hop;
            for (int32_t k = 0; k < n_fft; ++k) in[k] = static_cast<double>(src[k]) * window_values_[k];
            fft_->power(scratch, power.data() + static_cast<size_t>(t) * n_bins_);
        }
    });
    const int32_t mels = config_.num_mels;
    mel.assign(static_cast<size_t>(mels) * n_frames, 0.0f);
    platform::sgemm_row_major(false, true, mels, n_frames, n_bins_, 1.0f, filterbank_.data(), n_bins_,
                              power.data(), n_bins_, 0.0f, mel.data(), n_frames);
    const bool log10_mode = config_.normalize == "global" || config_.normalize == "per_utterance";
    for (float& v : mel) v = log_of(v, log10_mode);
}

void MelFrontend::spectrum_generic(const std::vector<float>& buffer, int32_t n_frames, int32_t n_workers,
                                   std::vector<float>& mel) const {
    const int32_t n_fft = config_.n_fft;
    const int32_t hop = config_.hop_length;
    const int32_t mels = config_.num_mels;
    const bool log10_mode = config_.normalize == "global" || config_.normalize == "per_utterance";
    mel.assign(static_cast<size_t>(mels) * n_frames, 0.0f);
    run_workers(n_workers, [&](int32_t w) {
        std::vector<float> frame(n_fft), re(n_fft), im(n_fft), power(n_bins_);
        for (int32_t t = w; t < n_frames; t += n_workers) {
            const float* src = buffer.data() + static_cast<size_t>(t) * hop;
            for (int32_t k = 0; k < n_fft; ++k) frame[k] = static_cast<float>(src[k] * window_values_[k]);
            dft_real(frame.data(), 1, n_fft, n_fft, dft_cos_.data(), dft_sin_.data(), re.data(), im.data());
            for (int32_t k = 0; k < n_bins_; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
            for (int32_t m = 0; m < mels; ++m) {
                const float* row = filterbank_.data() + static_cast<size_t>(m) * n_bins_;
                double acc = 0.0;
                for (int32_t k = 0; k < n_bins_; ++k) acc += static_cast<double>(row[k]) * power[k];
                mel[static_cast<size_t>(m) * n_frames + t] = log_of(static_cast<float>(acc), log10_mode);
            }
        }
    });
}

transcribe_status MelFrontend::compute(const float* samples, size_t n_samples, std::vector<float>& out,
                                       int32_t& n_mels, int32_t& n_frames, int32_t n_threads) const {
    if (samples == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int32_t n_fft = config_.n_fft;
    const int32_t win = config_.win_length;
    const int32_t hop = config_.hop_length;
    const bool centred = config_.pad_mode != "none";
    const bool constant = config_.pad_mode == "constant";
    // Frame counts are 32-bit; longer inputs are beyond any model's window.
    if (n_samples > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - static_cast<size_t>(n_fft)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t n = static_cast<int64_t>(n_samples);

    int64_t T = 0;
    if (!centred) {
        T = n < win ? 0 : (n - win) / hop + 1;
        if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    } else {
        T = config_.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
        if (T < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (!constant && n < n_fft / 2 + 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    const std::string& norm = config_.normalize;
    if ((norm == "global" || norm == "per_utterance") && T < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // Pre-emphasis and padding into one buffer.
    const float p = config_.pre_emphasis;
    const int32_t pad = centred ? n_fft / 2 : 0;
    const size_t len = centred ? n_samples + 2 * static_cast<size_t>(pad) : n_samples + static_cast<size_t>(n_fft - win);
    std::vector<float> buffer(len, 0.0f);
    float* y = buffer.data() + pad;
    y[0] = samples[0];
    for (size_t i = 1; i < n_samples; ++i) y[i] = p != 0.0f ? samples[i] - p * samples[i - 1] : samples[i];
    if (centred && !constant) {
        for (int32_t i = 0; i < pad; ++i) buffer[i] = y[pad - i];
        for (int32_t j = 0; j < pad; ++j) y[n_samples + j] = y[n_samples - 2 - j];
    }

    int32_t workers = n_threads < 1 ? resolve_thread_count(0) : n_threads;
    if (T < workers) workers = std::max<int32_t>(1, static_cast<int32_t>(T));

    std::vector<float> mel;
    const int32_t frames = static_cast<int32_t>(T);
    if (fft_) {
        spectrum_pow2(buffer, frames, workers, mel);
    } else {
        spectrum_generic(buffer, frames, workers, mel);
    }

    const int32_t mels = config_.num_mels;
    int32_t out_frames = frames;
    if (norm == "none") {
        if (centred) {
            const int64_t keep = n / hop;
            for (int32_t m = 0; m < mels; ++m) {
                for (int64_t t = keep; t < frames; ++t) mel[static_cast<size_t>(m) * frames + t] = 0.0f;
            }
        }
        out = std::move(mel);
    } else if (norm == "global" || norm == "per_utterance") {
        out_frames = frames - 1;
        double ref = 0.0;
        if (norm == "global") {
            ref = static_cast<double>(config_.global_log_mel_max);
        } else {
            float mx = -std::numeric_limits<float>::infinity();
            for (int32_t m = 0; m < mels; ++m) {
                const float* row = mel.data() + static_cast<size_t>(m) * frames;
                for (int32_t t = 0; t < out_frames; ++t) mx = std::max(mx, row[t]);
            }
            ref = mx;
        }
        std::vector<float> res(static_cast<size_t>(mels) * out_frames);
        for (int32_t m = 0; m < mels; ++m) {
            const float* row = mel.data() + static_cast<size_t>(m) * frames;
            for (int32_t t = 0; t < out_frames; ++t) {
                res[static_cast<size_t>(m) * out_frames + t] =
                    static_cast<float>((std::max(static_cast<double>(row[t]), ref - 8.0) + 4.0) / 4.0);
            }
        }
        out = std::move(res);
    } else {
        const int32_t counted = constant ? frames - 1 : frames;
        for (int32_t m = 0; m < mels; ++m) {
            float* row = mel.data() + static_cast<size_t>(m) * frames;
            // Double sums: a float sum of a constant band misses its mean, and
            // the tiny spread that leaves is then blown up into noise.
            double sum = 0.0;
            for (int32_t t = 0; t < counted; ++t) sum += row[t];
            const double mean = counted > 0 ? sum / counted : 0.0;
            double sq = 0.0;
            for (int32_t t = 0; t < counted; ++t) sq += (row[t] - mean) * (row[t] - mean);
            // Fewer than two counted frames have no spread: use 0, never 0/0.
            const double sd = counted > 1 ? std::sqrt(sq / (counted - 1)) : 0.0;
            for (int32_t t = 0; t < counted; ++t) row[t] = static_cast<float>((row[t] - mean) / (sd + 1e-5));
            if (constant) row[counted] = 0.0f;
        }
        out = std::move(mel);
    }
    n_mels = mels;
    n_frames = out_frames;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
