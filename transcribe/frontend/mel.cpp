#include "frontend/mel.hpp"

#include "core/backend.hpp"
#include "core/exp_parts.hpp"
#include "platform/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>

namespace transcribe {
namespace {

constexpr double kSlaneyHzPerMel = 200.0 / 3.0;
constexpr double kSlaneyBreakHz = 1000.0;
constexpr double kSlaneyBreakMel = kSlaneyBreakHz / kSlaneyHzPerMel;
const double kSlaneyLogStep = std::log(6.4) / 27.0;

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

constexpr int32_t kBlock = 16;  // frames whose bands are summed together, a multiple of 8
constexpr int32_t kV = kBlock / 8;  // vectors of them

enum class LogMode { log10, clamped, offset };

LogMode log_mode(const MelFrontendConfig& c) {
    if (c.normalize == "global" || c.normalize == "per_utterance") return LogMode::log10;
    return c.log_clamp_min > 0.0f ? LogMode::clamped : LogMode::offset;
}

// Eight floats, eight ints: the default build makes two SSE operations of
// each, the AVX2 build one. Loads and stores need no alignment.
typedef float F8 __attribute__((vector_size(32), aligned(4)));
typedef int32_t I8 __attribute__((vector_size(32), aligned(4)));

// The helpers pass F8 by reference, never by value, so no call passes one
// across the ABI that GCC warns about; it warns at the clones all the same,
// at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

// ln x for positive normal floats, within a few roundings of std::log, eight at
// a time where std::log is a call per value.
__attribute__((always_inline)) inline void ln_positive(const F8& x, F8& out) {
    I8 bits = (I8)x;  // the same bits
    I8 e = (bits >> 23) - 127;
    const I8 mant = bits & 0x7fffff;
    // The mantissa taken into [sqrt(1/2), sqrt(2)), where the series below is
    // short: above sqrt(2) it is halved (exponent 126 in place of 127).
    const I8 high = mant > 0x3504f3;  // -1 where true
    bits = mant | (0x3f800000 + (high & -0x800000));
    e -= high;
    const F8 m = (F8)bits;
    // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172: the terms past s^9 are below 1e-9.
    const F8 s = (m - 1.0f) / (m + 1.0f);
    const F8 s2 = s * s;
    const F8 tail = s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9))));
    const F8 fe = __builtin_convertvector(e, F8);
    out = fe * exp_parts::kLn2Hi + (fe * exp_parts::kLn2Lo + (2.0f * s + 2.0f * s * tail));
}

// Eight floats in memory, read or written in place (may_alias: the memory holds
// plain floats). A packed struct's member rather than a reference to a vector
// type of lowered alignment: clang drops that alignment through the reference
// and moves with vmovaps, which faults on a row off a 32-byte boundary.
struct __attribute__((packed, may_alias)) F8Mem {
    F8 v;
};
__attribute__((always_inline)) inline const F8Mem& at8(const float* p) { return *reinterpret_cast<const F8Mem*>(p); }
__attribute__((always_inline)) inline F8Mem& at8(float* p) { return *reinterpret_cast<F8Mem*>(p); }

// The argument of the front end's logarithm: max(x, 1e-10) for log10, max(x,
// floor), or x + 2^-24. NaN stays NaN, as with std::max.
__attribute__((always_inline)) inline void log_arg(const F8& v, LogMode mode, float floor, F8& x) {
    if (mode == LogMode::log10) {
        x = v < 1e-10f ? F8{} + 1e-10f : v;
    } else if (mode == LogMode::clamped) {
        x = v < floor ? F8{} + floor : v;
    } else {
        x = v + 5.960464477539063e-8f;
    }
}

// -1 in each lane that ln_positive takes: positive, normal and finite.
__attribute__((always_inline)) inline void lanes_it_takes(const F8& x, I8& ok) {
    ok = (x >= std::numeric_limits<float>::min()) & (x <= std::numeric_limits<float>::max());
}

__attribute__((always_inline)) inline void log_of_arg(const F8& x, LogMode mode, F8& l) {
    ln_positive(x, l);
    if (mode == LogMode::log10) l *= 0.43429448190325176f;
}

float library_log(float x, LogMode mode) { return mode == LogMode::log10 ? std::log10(x) : std::log(x); }

// The front end's logarithm of one value, as project_block takes it.
float log_value(float v, LogMode mode, float floor) {
    F8 x, l;
    I8 ok;
    log_arg(F8{} + v, mode, floor, x);
    lanes_it_takes(x, ok);
    if (ok[0] == 0) return library_log(x[0], mode);
    log_of_arg(x, mode, l);
    return l[0];
}

// The loops below run once per sample, bin or band of every frame; each is built
// for AVX2 as well, taken where the processor has it. Neither build contracts
// products into fused ones, so both give the same values.
#define TX_MEL_CLONES __attribute__((target_clones("avx2", "default")))

// y[i] = x[i] - p x[i - 1] for i in [1, n).
TX_MEL_CLONES void pre_emphasis(const float* x, float* y, size_t n, float p) {
    for (size_t i = 1; i < n; ++i) y[i] = x[i] - p * x[i - 1];
}

// Whether any of x[0, n) has a bit set (negative zero counts as a value).
TX_MEL_CLONES bool any_bits(const float* x, size_t n) {
    uint32_t bits = 0;
    for (size_t i = 0; i < n; ++i) bits |= std::bit_cast<uint32_t>(x[i]);
    return bits != 0;
}

TX_MEL_CLONES void window_frame(const float* src, const double* window, double* in, int32_t n) {
    for (int32_t k = 0; k < n; ++k) in[k] = static_cast<double>(src[k]) * window[k];
}

// Eight frames' rows into columns g..g+7 of the bin-major block at `power`.
__attribute__((always_inline)) inline void to_bin_major8(const float* rows, size_t row, int32_t bins, float* power) {
    int32_t k = 0;
    for (; k + 8 <= bins; k += 8) {
        F8 r[8];
        for (int32_t f = 0; f < 8; ++f) r[f] = at8(rows + f * row + k).v;
        F8 t[8], u[8];
        for (int32_t i = 0; i < 8; i += 2) {
            t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        for (int32_t i = 0; i < 8; i += 4) {
            u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        float* out = power + static_cast<size_t>(k) * kBlock;
        for (int32_t i = 0; i < 4; ++i) {
            const F8 lo = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            const F8 hi = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
            at8(out + kBlock * i).v = lo;
            at8(out + kBlock * (i + 4)).v = hi;
        }
    }
    for (; k < bins; ++k)
        for (int32_t f = 0; f < 8; ++f) power[static_cast<size_t>(k) * kBlock + f] = rows[f * row + k];
}

// The kBlock frames' power spectra, each a row of `bins` values `row` apart,
// into bin-major order (bin k's frames at power + k * kBlock): eight by eight
// tiles turned in registers, so both sides are read and written in order.
TX_MEL_CLONES void to_bin_major(const float* rows, size_t row, int32_t bins, float* power) {
    for (int32_t g = 0; g < kBlock; g += 8) to_bin_major8(rows + g * row, row, bins, power + g);
}


// Band sums of a block of kBlock frames (power bin-major) and their logarithms,
// band m's nf values to mel + m * stride.
TX_MEL_CLONES void project_block(const float* power, int32_t mels, const int32_t* first, const int32_t* count,
                                 const int32_t* at, const float* weights, LogMode mode, float floor, float* sums,
                                 float* mel, size_t stride, int32_t nf) {
    // The logarithms' arguments of every band first: one look at them all
    // tells whether the short logarithm takes them, which it nearly always does.
    I8 ok = I8{} - 1;
    for (int32_t m = 0; m < mels; ++m) {
        F8 acc[kV] = {};
        const float* wts = weights + at[m];
        const float* rows = power + static_cast<size_t>(first[m]) * kBlock;
        for (int32_t j = 0; j < count[m]; ++j)
            for (int32_t h = 0; h < kV; ++h) acc[h] += wts[j] * at8(rows + static_cast<size_t>(j) * kBlock + 8 * h).v;
        for (int32_t h = 0; h < kV; ++h) {
            F8 x;
            I8 takes;
            log_arg(acc[h], mode, floor, x);
            lanes_it_takes(x, takes);
            ok &= takes;
            at8(sums + static_cast<size_t>(m) * kBlock + 8 * h).v = x;
        }
    }
    bool all = true;
    for (int32_t i = 0; i < 8; ++i) all = all && ok[i] != 0;
    for (int32_t m = 0; m < mels; ++m) {
        const float* x = sums + static_cast<size_t>(m) * kBlock;
        float* dst = mel + static_cast<size_t>(m) * stride;
        if (!all) {
            for (int32_t f = 0; f < nf; ++f) dst[f] = library_log(x[f], mode);
            continue;
        }
        for (int32_t h = 0; h < kV; ++h) {
            F8 l;
            log_of_arg(F8(at8(x + 8 * h).v), mode, l);  // a copy: no reference binds to a packed member
            if (nf == kBlock) {
                at8(dst + 8 * h).v = l;
            } else {
                for (int32_t f = 8 * h; f < std::min(nf, 8 * h + 8); ++f) dst[f] = l[f - 8 * h];
            }
        }
    }
}

// Mean and sample spread of row[0, n), summed in double four ways: a float sum
// of a constant band misses its mean, and the tiny spread that leaves is then
// blown up into noise; a double sum of floats stays exact. Then
// (x - mean) / (spread + 1e-5).
TX_MEL_CLONES void normalise_row(float* row, int32_t n) {
    // One pass for the sum and the sum of squares; in double both are exact
    // enough that the spread comes out right, and a constant band's exactly 0.
    double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    int32_t t = 0;
    for (; t + 4 <= n; t += 4) {
        for (int32_t j = 0; j < 4; ++j) {
            const double v = row[t + j];
            s[j] += v;
            q[j] += v * v;
        }
    }
    for (; t < n; ++t) {
        s[0] += row[t];
        q[0] += static_cast<double>(row[t]) * row[t];
    }
    const double sum = (s[0] + s[1]) + (s[2] + s[3]);
    const double mean = n > 0 ? sum / n : 0.0;
    // Fewer than two frames have no spread: use 0, never 0/0. Rounding can
    // leave a constant band's a hair below 0.
    const double var = n > 1 ? std::max(0.0, (((q[0] + q[1]) + (q[2] + q[3])) - sum * mean) / (n - 1)) : 0.0;
    // The last step in float: the mean of a constant band is its value, so
    // that band still comes out exactly 0.
    const float mean_f = static_cast<float>(mean);
    const float inv = static_cast<float>(1.0 / (std::sqrt(var) + 1e-5));
    for (t = 0; t < n; ++t) row[t] = (row[t] - mean_f) * inv;
}

// (max(x, floor) + 4) / 4 of src[0, n) into dst, in double.
TX_MEL_CLONES void clamp_row(const float* src, float* dst, int32_t n, double floor) {
    // dst may be src moved back: each value is read before anything at or past it is written.
    for (int32_t t = 0; t < n; ++t) dst[t] = static_cast<float>((std::max(static_cast<double>(src[t]), floor) + 4.0) / 4.0);
}

TX_MEL_CLONES float row_max(const float* row, int32_t n, float mx) {
    float m[8];
    for (float& v : m) v = mx;
    int32_t t = 0;
    for (; t + 8 <= n; t += 8)
        for (int32_t j = 0; j < 8; ++j) m[j] = row[t + j] > m[j] ? row[t + j] : m[j];
    for (; t < n; ++t) m[0] = row[t] > m[0] ? row[t] : m[0];
    for (float v : m) mx = v > mx ? v : mx;
    return mx;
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

    band_first_.assign(static_cast<size_t>(config_.num_mels), 0);
    band_count_.assign(band_first_.size(), 0);
    band_at_.assign(band_first_.size(), 0);
    for (int32_t m = 0; m < config_.num_mels; ++m) {
        const float* row = filterbank_.data() + static_cast<size_t>(m) * n_bins_;
        int32_t first = 0;
        while (first < n_bins_ && row[first] == 0.0f) ++first;
        int32_t last = n_bins_;
        while (last > first && row[last - 1] == 0.0f) --last;
        band_first_[m] = first;
        band_count_[m] = last - first;
        band_at_[m] = static_cast<int32_t>(band_weights_.size());
        band_weights_.insert(band_weights_.end(), row + first, row + last);
    }
    silent_log_ = log_value(0.0f, log_mode(config_), config_.log_clamp_min);
    window_first_ = 0;
    while (window_first_ < n_fft && window_values_[window_first_] == 0.0) ++window_first_;
    window_last_ = n_fft;
    while (window_last_ > window_first_ && window_values_[window_last_ - 1] == 0.0) --window_last_;
    fft_ = std::make_unique<platform::RealFft>(n_fft);
}

MelFrontend::~MelFrontend() = default;

int64_t MelFrontend::min_samples(int32_t frames) const {
    const std::string& norm = config_.normalize;
    // The two log10 scalings drop the last frame unless told to keep it.
    const int64_t drop = (norm == "global" || norm == "per_utterance") && !config_.keep_last_frame ? 1 : 0;
    const int64_t hop = config_.hop_length;
    if (config_.pad_mode == "none") {
        const int64_t need = std::max<int64_t>(frames, 1) + drop;
        return config_.win_length + (need - 1) * hop;
    }
    const int64_t need = std::max<int64_t>(std::max<int64_t>(frames, 1) + drop, 2);
    int64_t n = config_.floor_frames ? need * hop : (need - 1) * hop;
    if (config_.pad_mode != "constant") n = std::max<int64_t>(n, config_.n_fft / 2 + 1);
    return std::max<int64_t>(n, 1);
}

void MelFrontend::spectrum(const float* buffer, size_t len, int32_t n_frames, int32_t n_workers,
                           std::vector<float>& mel) const {
    const int32_t n_fft = config_.n_fft;
    const int32_t hop = config_.hop_length;
    const int32_t mels = config_.num_mels;
    const LogMode mode = log_mode(config_);
    mel.assign(static_cast<size_t>(mels) * n_frames, 0.0f);

    // Which hops of the buffer hold only zeros: a frame over nothing else (the
    // zero padding of a fixed window) has the same features every time, a
    // band's logarithm of zero, and needs no transform.
    const size_t hops = (len + static_cast<size_t>(hop) - 1) / static_cast<size_t>(hop);
    std::vector<uint8_t> live_hop(hops, 0);
    for (size_t h = 0; h < hops; ++h) {
        const size_t from = h * static_cast<size_t>(hop);
        live_hop[h] = any_bits(buffer + from, std::min(len - from, static_cast<size_t>(hop)));
    }
    const size_t hops_per_frame = (static_cast<size_t>(n_fft) + static_cast<size_t>(hop) - 1) / static_cast<size_t>(hop);
    auto live = [&](int32_t t) {
        const size_t from = static_cast<size_t>(t);
        const size_t to = std::min(hops, from + hops_per_frame);
        for (size_t h = from; h < to; ++h)
            if (live_hop[h]) return true;
        return false;
    };

    const int32_t n_blocks = (n_frames + kBlock - 1) / kBlock;
    run_workers(n_workers, [&](int32_t w) {
        platform::RealFft::Scratch scratch(*fft_);
        double* in = scratch.input();
        // The transform leaves its input as it is: the window's zeros are
        // written once, and each frame writes only where the window is not 0.
        std::fill_n(in, n_fft, 0.0);
        // Power of a block of frames, frame by frame, then bin-major, so that
        // each band's sum runs across the block's frames at once.
        const size_t row_len = (static_cast<size_t>(n_bins_) + 7) / 8 * 8;
        std::vector<float> spectra(row_len * kBlock, 0.0f);
        std::vector<float> power(static_cast<size_t>(n_bins_) * kBlock, 0.0f);
        std::vector<float> sums(static_cast<size_t>(mels) * kBlock);
        for (int32_t b = w; b < n_blocks; b += n_workers) {
            const int32_t t0 = b * kBlock;
            const int32_t nf = std::min(kBlock, n_frames - t0);
            bool any = false;
            for (int32_t f = 0; f < nf && !any; ++f) any = live(t0 + f);
            if (!any) {
                for (int32_t m = 0; m < mels; ++m)
                    std::fill_n(mel.data() + static_cast<size_t>(m) * n_frames + t0, nf, silent_log_);
                continue;
            }
            for (int32_t f = 0; f < kBlock; ++f) {
                float* row = spectra.data() + static_cast<size_t>(f) * row_len;
                if (f >= nf || !live(t0 + f)) {
                    std::fill_n(row, n_bins_, 0.0f);
                    continue;
                }
                const float* src = buffer + static_cast<size_t>(t0 + f) * hop;
                window_frame(src + window_first_, window_values_.data() + window_first_, in + window_first_,
                             window_last_ - window_first_);
                fft_->power(scratch, row);
            }
            to_bin_major(spectra.data(), row_len, n_bins_, power.data());
            project_block(power.data(), mels, band_first_.data(), band_count_.data(), band_at_.data(),
                          band_weights_.data(), mode, config_.log_clamp_min, sums.data(), mel.data() + t0,
                          static_cast<size_t>(n_frames), nf);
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
        T = config_.floor_frames ? n / hop : n / hop + 1;
        if (T < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (!constant && n < n_fft / 2 + 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    const std::string& norm = config_.normalize;
    if ((norm == "global" || norm == "per_utterance") && T < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // Pre-emphasis and padding into one buffer.
    const float p = config_.pre_emphasis;
    const int32_t pad = centred ? n_fft / 2 : 0;
    const size_t len = centred ? n_samples + 2 * static_cast<size_t>(pad) : n_samples + static_cast<size_t>(n_fft - win);
    // Every value is written once below: the samples, then the margins.
    const std::unique_ptr<float[]> buffer(new float[len]);
    float* y = buffer.get() + pad;
    y[0] = samples[0];
    if (p != 0.0f) {
        pre_emphasis(samples, y, n_samples, p);
    } else {
        std::copy_n(samples + 1, n_samples - 1, y + 1);
    }
    if (centred && !constant) {
        for (int32_t i = 0; i < pad; ++i) buffer[i] = y[pad - i];
        for (int32_t j = 0; j < pad; ++j) y[n_samples + j] = y[n_samples - 2 - j];
    } else {
        std::fill(buffer.get(), y, 0.0f);
        std::fill(y + n_samples, buffer.get() + len, 0.0f);
    }

    int32_t workers = n_threads < 1 ? resolve_thread_count(0) : n_threads;
    if (T < workers) workers = std::max<int32_t>(1, static_cast<int32_t>(T));

    std::vector<float> mel;
    const int32_t frames = static_cast<int32_t>(T);
    spectrum(buffer.get(), len, frames, workers, mel);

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
        out_frames = config_.keep_last_frame ? frames : frames - 1;
        double ref = 0.0;
        if (norm == "global") {
            ref = static_cast<double>(config_.global_log_mel_max);
        } else {
            float mx = -std::numeric_limits<float>::infinity();
            for (int32_t m = 0; m < mels; ++m) mx = row_max(mel.data() + static_cast<size_t>(m) * frames, out_frames, mx);
            ref = mx;
        }
        // In place, rows moving down by one frame each: a row is written only
        // over values already read.
        for (int32_t m = 0; m < mels; ++m) {
            clamp_row(mel.data() + static_cast<size_t>(m) * frames, mel.data() + static_cast<size_t>(m) * out_frames,
                      out_frames, ref - 8.0);
        }
        mel.resize(static_cast<size_t>(mels) * out_frames);
        out = std::move(mel);
    } else {
        // Counted by floor, every frame is centred on the samples; otherwise the last is centred past them.
        const bool drop_last = constant && !config_.floor_frames;
        const int32_t counted = drop_last ? frames - 1 : frames;
        for (int32_t m = 0; m < mels; ++m) {
            float* row = mel.data() + static_cast<size_t>(m) * frames;
            normalise_row(row, counted);
            if (drop_last) row[counted] = 0.0f;
        }
        out = std::move(mel);
    }
    n_mels = mels;
    n_frames = out_frames;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
