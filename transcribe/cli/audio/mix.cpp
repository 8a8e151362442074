/*
 * Turns one decoded frame into mono floats and, for float formats, measures the samples' scale
 * first. Both entry points check the frame, reduce its format to the packed kind and pick a
 * template instance for the sample type. The reader calls look_at_floats before mix_to_mono on the
 * same frame, because averaging would hide the peaks and whole numbers it judges by. Nothing is
 * kept between calls.
 */
#include "cli/audio/mix.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace transcribe::cli {
namespace {

// Integers are divided by half their range, so int16 -32768 gives -1.0 and 8-bit 128, its
// midpoint, gives 0. Float and double pass through unscaled, NaN included.
template <class T>
float as_float(const uint8_t* p) {
    T v;
    // Copied out rather than cast, so p needs no alignment for T.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<T, uint8_t>) return (static_cast<float>(v) - 128.0f) / 128.0f;
    else if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(v) / 32768.0f;
    else if constexpr (std::is_same_v<T, int32_t>) return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    else if constexpr (std::is_same_v<T, int64_t>)
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    else return static_cast<float>(v);
}

template <class T>
void mix(const AVFrame& f, int channels, bool planar, std::vector<float>& mono) {
    const size_t n = static_cast<size_t>(f.nb_samples);
    mono.assign(n, 0.0f);
    for (int c = 0; c < channels; ++c) {
        // Planar frames have one plane per channel; packed ones interleave them all in plane 0.
        // For stereo int16, channel 1 starts at byte 2 and steps by 4.
        const uint8_t* base = planar ? f.extended_data[c] : f.extended_data[0] + sizeof(T) * static_cast<size_t>(c);
        const size_t step = planar ? sizeof(T) : sizeof(T) * static_cast<size_t>(channels);
        for (size_t i = 0; i < n; ++i) mono[i] += as_float<T>(base + i * step);
    }
    // Scaled after summing, so a NaN or infinity in one channel spoils that mono sample; the
    // reader's clean() then silences it.
    const float scale = 1.0f / static_cast<float>(channels);
    for (float& v : mono) v *= scale;
}

template <class T>
FloatLook look(const AVFrame& f, int channels, bool planar) {
    // Silence leaves the defaults, peak 0 and whole true, which the reader takes as undecided.
    FloatLook l;
    const size_t n = static_cast<size_t>(f.nb_samples);
    for (int c = 0; c < channels; ++c) {
        const uint8_t* base = planar ? f.extended_data[c] : f.extended_data[0] + sizeof(T) * static_cast<size_t>(c);
        const size_t step = planar ? sizeof(T) : sizeof(T) * static_cast<size_t>(channels);
        for (size_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, base + i * step, sizeof v);
            const double a = std::fabs(static_cast<double>(v));
            // Written as a negated test because comparisons with NaN are false; a >
            // kBeyondAnyScale would let NaN through.
            if (!(a <= kBeyondAnyScale)) continue;  // NaN too
            l.peak = std::max(l.peak, a);
            l.whole = l.whole && a == std::floor(a);
        }
    }
    return l;
}

}  // namespace

std::optional<FloatLook> look_at_floats(const AVFrame& frame) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || frame.nb_samples <= 0 || frame.extended_data == nullptr) return std::nullopt;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // FLTP becomes FLT here, so one case serves both layouts; planar keeps the difference.
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT: return look<float>(frame, channels, planar);
        case AV_SAMPLE_FMT_DBL: return look<double>(frame, channels, planar);
        default: return std::nullopt;
    }
}

bool mix_to_mono(const AVFrame& frame, std::vector<float>& mono) {
    const int channels = frame.ch_layout.nb_channels;
    // A frame of zero samples is accepted and empties mono; on false, mono is left as it was.
    if (channels <= 0 || frame.nb_samples < 0 || frame.extended_data == nullptr) return false;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: mix<uint8_t>(frame, channels, planar, mono); return true;
        case AV_SAMPLE_FMT_S16: mix<int16_t>(frame, channels, planar, mono); return true;
        case AV_SAMPLE_FMT_S32: mix<int32_t>(frame, channels, planar, mono); return true;
        case AV_SAMPLE_FMT_S64: mix<int64_t>(frame, channels, planar, mono); return true;
        case AV_SAMPLE_FMT_FLT: mix<float>(frame, channels, planar, mono); return true;
        case AV_SAMPLE_FMT_DBL: mix<double>(frame, channels, planar, mono); return true;
        default: return false;
    }
}

}  // namespace transcribe::cli
