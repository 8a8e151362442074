// The log-mel front end as it was computed before its transforms all went
// through the FFT library: the recursive single-precision DFT for sizes other
// than powers of two, the double FFT for those, one dense projection of every
// bin on every band and the library's logarithms. The tests hold the front end
// to it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "frontend/mel.hpp"
#include "platform/fft.hpp"

namespace transcribe::test {

// DFT of n real samples read with a stride, for n dividing n_fft: even
// lengths split recursively, odd lengths are summed directly. The twiddles
// come from tables of n_fft cosines and sines. re/im receive n values.
inline void dft_real(const float* x, int32_t stride, int32_t n, int32_t n_fft, const float* cos_table,
                     const float* sin_table, float* re, float* im) {
    if (n == 1) {
        re[0] = x[0];
        im[0] = 0.0f;
        return;
    }
    const int32_t step = n_fft / n;
    if (n % 2 == 0) {
        const int32_t half = n / 2;
        dft_real(x, stride * 2, half, n_fft, cos_table, sin_table, re, im);
        dft_real(x + stride, stride * 2, half, n_fft, cos_table, sin_table, re + half, im + half);
        for (int32_t k = 0; k < half; ++k) {
            const float c = cos_table[k * step];
            const float s = sin_table[k * step];
            const float ore = re[k + half];
            const float oim = im[k + half];
            const float wre = c * ore + s * oim;  // W^k = c - i s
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

// compute()'s features by the former path, for centred framing and the
// per-utterance or per-feature normalisation (the Whisper and Parakeet kinds).
inline std::vector<float> old_log_mel(const MelFrontend& fe, const std::vector<float>& x, int32_t& out_frames) {
    const MelFrontendConfig& c = fe.config();
    const int32_t n_fft = c.n_fft, hop = c.hop_length, mels = c.num_mels, bins = fe.n_bins();
    const bool constant = c.pad_mode == "constant";
    const size_t n = x.size();
    const int32_t T = static_cast<int32_t>(n / hop + 1);
    const int32_t pad = n_fft / 2;
    std::vector<float> buffer(n + 2 * static_cast<size_t>(pad), 0.0f);
    float* y = buffer.data() + pad;
    y[0] = x[0];
    for (size_t i = 1; i < n; ++i) y[i] = c.pre_emphasis != 0.0f ? x[i] - c.pre_emphasis * x[i - 1] : x[i];
    if (!constant) {
        for (int32_t i = 0; i < pad; ++i) buffer[i] = y[pad - i];
        for (int32_t j = 0; j < pad; ++j) y[n + j] = y[n - 2 - j];
    }
    const bool log10_mode = c.normalize == "per_utterance";
    const bool pow2 = (n_fft & (n_fft - 1)) == 0;
    std::vector<float> cos_t(n_fft), sin_t(n_fft), frame(n_fft), re(n_fft), im(n_fft), power(bins);
    for (int32_t j = 0; j < n_fft; ++j) {
        cos_t[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * j / n_fft));
        sin_t[j] = static_cast<float>(std::sin(2.0 * std::numbers::pi * j / n_fft));
    }
    platform::RealFft fft(n_fft);
    platform::RealFft::Scratch scratch(fft);
    std::vector<float> mel(static_cast<size_t>(mels) * T);
    for (int32_t t = 0; t < T; ++t) {
        const float* src = buffer.data() + static_cast<size_t>(t) * hop;
        if (pow2) {
            for (int32_t k = 0; k < n_fft; ++k) scratch.input()[k] = static_cast<double>(src[k]) * fe.window_values()[k];
            fft.power(scratch, power.data());
        } else {
            for (int32_t k = 0; k < n_fft; ++k) frame[k] = static_cast<float>(src[k] * fe.window_values()[k]);
            dft_real(frame.data(), 1, n_fft, n_fft, cos_t.data(), sin_t.data(), re.data(), im.data());
            for (int32_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        }
        for (int32_t m = 0; m < mels; ++m) {
            double acc = 0.0;
            for (int32_t k = 0; k < bins; ++k) acc += static_cast<double>(fe.filterbank()[static_cast<size_t>(m) * bins + k]) * power[k];
            const float e = static_cast<float>(acc);
            mel[static_cast<size_t>(m) * T + t] = log10_mode ? std::log10(std::max(e, 1e-10f)) : std::log(e + 5.960464477539063e-8f);
        }
    }
    if (log10_mode) {
        out_frames = T - 1;
        float mx = -std::numeric_limits<float>::infinity();
        for (int32_t m = 0; m < mels; ++m)
            for (int32_t t = 0; t < out_frames; ++t) mx = std::max(mx, mel[static_cast<size_t>(m) * T + t]);
        std::vector<float> res(static_cast<size_t>(mels) * out_frames);
        for (int32_t m = 0; m < mels; ++m)
            for (int32_t t = 0; t < out_frames; ++t)
                res[static_cast<size_t>(m) * out_frames + t] = static_cast<float>(
                    (std::max(static_cast<double>(mel[static_cast<size_t>(m) * T + t]), static_cast<double>(mx) - 8.0) + 4.0) / 4.0);
        return res;
    }
    out_frames = T;
    const int32_t counted = constant ? T - 1 : T;
    for (int32_t m = 0; m < mels; ++m) {
        float* row = mel.data() + static_cast<size_t>(m) * T;
        double sum = 0.0;
        for (int32_t t = 0; t < counted; ++t) sum += row[t];
        const double mean = sum / counted;
        double sq = 0.0;
        for (int32_t t = 0; t < counted; ++t) sq += (row[t] - mean) * (row[t] - mean);
        const double sd = std::sqrt(sq / (counted - 1));
        for (int32_t t = 0; t < counted; ++t) row[t] = static_cast<float>((row[t] - mean) / (sd + 1e-5));
        if (constant) row[counted] = 0.0f;
    }
    return mel;
}

}  // namespace transcribe::test
