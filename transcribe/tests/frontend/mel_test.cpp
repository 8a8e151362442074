// Log-mel front end: hand-computable spectra, frame rules and a plain
// double-precision reference of the 400-point Whisper frames.
#include "frontend/mel.hpp"
#include "front_end_configs.hpp"
#include "old_mel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace transcribe {
namespace {

constexpr double kPi = std::numbers::pi;
// Small amount that keeps the logarithm finite: with no clamp set, a silent band comes out as
// log(kTiny), about -16.64.
constexpr float kTiny = 5.960464477539063e-8f;

// A bank that passes each spectrum bin straight through to one band.
std::vector<float> identity_bank(int32_t n_fft) {
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins. The matrix is stored row
    // by row, one row per band, with ones on the diagonal.
    const int32_t bins = n_fft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(bins) * bins, 0.0f);
    for (int32_t k = 0; k < bins; ++k) bank[static_cast<size_t>(k) * bins + k] = 1.0f;
    return bank;
}

// Strips the front end down to the log power of each bin: a window of ones, no pre-emphasis, no
// normalising. num_mels must equal the number of bins because the bank is square, and the window
// spans the whole transform so that no zeros surround it.
MelFrontendConfig raw_power_config(int32_t n_fft) {
    MelFrontendConfig c;
    c.n_fft = n_fft;
    c.win_length = n_fft;
    c.hop_length = 160;
    c.num_mels = n_fft / 2 + 1;
    c.pre_emphasis = 0.0f;
    c.normalize = "none";
    c.filterbank = identity_bank(n_fft);
    c.window_table.assign(static_cast<size_t>(n_fft), 1.0f);
    return c;
}

MelFrontendConfig whisper_config() { return test::whisper_mel_config(); }

// The scale is linear up to 1000 Hz at 15 mels per 1000 Hz, so 500 Hz is 7.5, and logarithmic
// above. The round trip takes points from both sides of the bend and the bend itself.
TEST(SlaneyScale, KnownPointsAndInverse) {
    EXPECT_NEAR(slaney_mel(1000.0), 15.0, 1e-12);
    EXPECT_NEAR(slaney_mel(500.0), 7.5, 1e-12);
    EXPECT_NEAR(slaney_mel(6400.0), 15.0 + 27.0, 1e-9);  // one log step of 6.4x is 27 mels
    for (double hz : {0.0, 123.0, 999.0, 1000.0, 4321.0, 8000.0}) EXPECT_NEAR(slaney_hz(slaney_mel(hz)), hz, 1e-9);
}

// The periodic window divides by 400 and reaches 1 exactly at sample 200, while the symmetric one
// divides by 399 and returns to zero at its last sample.
TEST(MelWindow, HannVariantsAndTablePlacement) {
    MelFrontendConfig periodic = whisper_config();
    MelFrontend fe(periodic);
    EXPECT_DOUBLE_EQ(fe.window_values()[0], 0.0);
    EXPECT_NEAR(fe.window_values()[100], 0.5, 1e-15);  // 0.5 - 0.5 cos(pi / 2)
    EXPECT_NEAR(fe.window_values()[200], 1.0, 1e-15);

    MelFrontendConfig other = whisper_config();
    other.window = "hann";  // any other name is the symmetric window
    MelFrontend sym(other);
    EXPECT_NEAR(sym.window_values()[1], 0.5 - 0.5 * std::cos(2 * kPi / 399), 1e-15);
    EXPECT_NEAR(sym.window_values()[399], 0.0, 1e-15);

    // A given table overrides the named window. Its value of 2 stands out from the zeros around
    // it: (512 - 400) / 2 = 56 zeros come first, and the table ends at 455.
    MelFrontendConfig centred;  // n_fft 512, window 400: centred at offset 56
    centred.window_table.assign(400, 2.0f);
    MelFrontend c(centred);
    EXPECT_EQ(c.window_values()[55], 0.0);
    EXPECT_EQ(c.window_values()[56], 2.0);
    EXPECT_EQ(c.window_values()[455], 2.0);
    EXPECT_EQ(c.window_values()[456], 0.0);

    centred.pad_mode = "none";  // uncentred frames keep the table at the start
    MelFrontend u(centred);
    EXPECT_EQ(u.window_values()[0], 2.0);
    EXPECT_EQ(u.window_values()[400], 0.0);
}

// With a window of ones, bin 0 sums the samples: 0.25 * 512 = 128, so its power is 16384; for 400
// points it is 10000. Both a power of two and a length with factors of 5 are tried.
TEST(MelSpectrum, DcInputPutsAllPowerInBinZero) {
    for (int32_t n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        MelFrontend fe(raw_power_config(n_fft));
        const int32_t n = 1600;
        std::vector<float> x(n, 0.25f);
        std::vector<float> out;
        int32_t mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 2), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(frames, n / 160 + 1);
        const double dc = std::pow(0.25 * n_fft, 2);
        // The first frames reach before the signal, yet they must give the full power too. That
        // holds because padding by reflection continues a constant unchanged, where zeros would
        // lower it.
        for (int32_t t = 0; t < frames - 1; ++t) {
            EXPECT_NEAR(out[t], std::log(dc), 1e-5);
            // Band 5 stands for the other bins, which a constant leaves almost empty.
            EXPECT_LT(out[static_cast<size_t>(5) * frames + t], std::log(1e-3));
        }
        EXPECT_EQ(out[frames - 1], 0.0f);  // the frame past the end is cleared
    }
}

// The cosine makes exactly 20 turns in one transform, so its power falls into bin 20. Amplitude 1
// gives a magnitude of n_fft / 2, for 512 points a power of 256 squared = 65536, wherever the
// frame starts.
TEST(MelSpectrum, CosineOnExactBin) {
    for (int32_t n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        const int32_t k0 = 20;
        MelFrontend fe(raw_power_config(n_fft));
        std::vector<float> x(4000);
        for (size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(std::cos(2 * kPi * k0 * j / n_fft));
        std::vector<float> out;
        int32_t mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 3), TRANSCRIBE_STATUS_OK);
        const double peak = std::pow(n_fft / 2.0, 2);
        for (int32_t t = 0; t < frames; ++t) {
            // First sample of the centred frame. With 512 points frame 1 starts at -96 and frame 2
            // at 64, so frame 2 is the first that lies wholly inside the signal; mirrored samples
            // would break the cosine and spread its power.
            const int64_t start = static_cast<int64_t>(t) * 160 - n_fft / 2;
            if (start < 0 || start + n_fft > static_cast<int64_t>(x.size())) continue;  // padded frames
            EXPECT_NEAR(out[static_cast<size_t>(k0) * frames + t], std::log(peak), 1e-4) << t;
            // Three bins away the power must be at least 80 dB below the peak.
            EXPECT_LT(out[static_cast<size_t>(k0 + 3) * frames + t], std::log(peak * 1e-8)) << t;
        }
    }
}

// Whisper's frames computed the plain way: reflect padding, periodic Hann,
// a direct double DFT, a Slaney bank, log10 and the per-utterance clamp.
std::vector<float> whisper_reference(const std::vector<float>& x, int32_t n_mels, int32_t& out_frames) {
    const int32_t N = 400, hop = 160, pad = 200, bins = 201;
    const int32_t n = static_cast<int32_t>(x.size());
    // Counts the centred frames, including the last one, which is left out further down: 4000
    // samples give 26 here and 25 in the result.
    const int32_t T = n / hop + 1;
    // The end samples are not repeated: position -1 reads x[1] and position n reads x[n - 2]. Each
    // index is mirrored once at most, so the signal must be longer than the 200 samples of
    // padding.
    auto at = [&](int32_t i) {  // padded sample i - pad, mirrored at both ends
        int32_t j = i - pad;
        if (j < 0) j = -j;
        if (j >= n) j = 2 * n - 2 - j;
        return static_cast<double>(x[j]);
    };
    std::vector<double> edges(n_mels + 2);
    // Points equally spaced in mel and turned back into hertz. Band m uses points m, m + 1 and m +
    // 2, which is why there are two more points than bands.
    for (int32_t i = 0; i < n_mels + 2; ++i) edges[i] = slaney_hz(slaney_mel(8000.0) * i / (n_mels + 1));
    std::vector<double> logmel(static_cast<size_t>(n_mels) * T);
    for (int32_t t = 0; t < T; ++t) {
        std::vector<double> p(bins);
        for (int32_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int32_t j = 0; j < N; ++j) {
                // Dividing by N rather than N - 1 makes this the periodic Hann window.
                const double v = at(t * hop + j) * (0.5 - 0.5 * std::cos(2 * kPi * j / N));
                re += v * std::cos(2 * kPi * j * k / N);
                im -= v * std::sin(2 * kPi * j * k / N);
            }
            p[k] = re * re + im * im;
        }
        for (int32_t m = 0; m < n_mels; ++m) {
            double e = 0;
            for (int32_t k = 0; k < bins; ++k) {
                const double f = k * 16000.0 / N;
                // Rising and falling sides, linear in hertz. The smaller of the two is the
                // triangle, and it is negative outside the band, where the max with zero removes
                // it.
                const double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
                const double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
                // The factor 2 / (right - left) gives each triangle an area of 1, so wide bands do
                // not weigh more than narrow ones.
                e += 2.0 / (edges[m + 2] - edges[m]) * std::max(0.0, std::min(up, down)) * p[k];
            }
            // The floor of 1e-10 keeps silence at -10 instead of minus infinity.
            logmel[static_cast<size_t>(m) * T + t] = std::log10(std::max(e, 1e-10));
        }
    }
    // The last frame is dropped before the maximum is sought, so it cannot raise the level that
    // the others are clamped against.
    out_frames = T - 1;
    double mx = -1e300;
    for (int32_t m = 0; m < n_mels; ++m)
        for (int32_t t = 0; t < T - 1; ++t) mx = std::max(mx, logmel[static_cast<size_t>(m) * T + t]);
    std::vector<float> out(static_cast<size_t>(n_mels) * (T - 1));
    // Values more than 8 decades below the maximum are lifted to that line, then shifted and
    // scaled. With a maximum of 1 the lowest result is (-7 + 4) / 4 = -0.75 and the highest 1.25.
    for (int32_t m = 0; m < n_mels; ++m)
        for (int32_t t = 0; t < T - 1; ++t)
            out[static_cast<size_t>(m) * (T - 1) + t] =
                static_cast<float>((std::max(logmel[static_cast<size_t>(m) * T + t], mx - 8.0) + 4.0) / 4.0);
    return out;
}

// Compares with the reference within a tolerance, but asks for equal bits between thread counts,
// so splitting the frames must not change any arithmetic.
TEST(MelWhisper, MatchesPlainReferenceOnAnyThreadCount) {
    std::vector<float> x(4000);
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise on each
    // run.
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits become a number from 0 up to but not including 1, then noise between
        // -0.025 and 0.025.
        const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.05;
        x[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 440.0 * i / 16000) +
                                  0.2 * std::sin(2 * kPi * 2500.0 * i / 16000) + noise);
    }
    int32_t ref_frames = 0;
    const std::vector<float> ref = whisper_reference(x, 80, ref_frames);

    MelFrontend fe(whisper_config());
    std::vector<float> first;
    // 64 threads are more than there are frames, so some would have no work of their own. The same
    // front end serves all three calls.
    for (int32_t threads : {1, 4, 64}) {
        SCOPED_TRACE(threads);
        std::vector<float> out;
        int32_t mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, threads), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(mels, 80);
        ASSERT_EQ(frames, ref_frames);
        ASSERT_EQ(out.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(out[i], ref[i], 2e-4) << i;
        // The single-threaded result becomes the one that the others must equal.
        if (first.empty()) first = out;
        EXPECT_EQ(out, first);
    }
}

// 480000 / 160 + 1 = 3001 centred frames, of which the per-utterance setting drops the last. A
// thread count of 0 must be accepted as well.
TEST(MelWhisper, ThirtySecondsGiveThreeThousandFrames) {
    MelFrontend fe(whisper_config());
    std::vector<float> x(480000, 0.0f);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 0), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(frames, 3000);
    EXPECT_EQ(out.size(), 80u * 3000u);
}

// One framing rule with a sample count at or next to its limit.
struct FrameCase {
    const char* name;
    const char* pad_mode;
    bool floor_frames;
    const char* normalize;
    size_t n_samples;
    int32_t frames;  // 0: refused
    // Defaults to false, so only the row about keeping the last frame has to name it.
    bool keep_last_frame = false;
};

// The other settings stay at their defaults: 512 points, a window of 400 and a hop of 160. Centred
// framing gives n / 160 + 1 frames, floor framing n / 160, and uncentred framing (n - 400) / 160 +
// 1. Reflection needs more than 256 samples. Global and per-utterance settings drop the last
// frame, so 400 uncentred samples leave none under global and are refused.
TEST(MelFrames, CountsAndRefusals) {
    const FrameCase cases[] = {
        {"centred below one hop", "constant", false, "none", 159, 0},
        {"centred one hop", "constant", false, "none", 160, 2},
        {"floor frames short of two hops", "constant", true, "none", 319, 0},
        {"floor frames at two hops", "constant", true, "none", 320, 2},
        {"floor frames leave a part hop out", "constant", true, "per_feature", 1759, 10},
        {"reflect half a frame", "reflect", false, "none", 256, 0},
        {"reflect one more", "reflect", false, "none", 257, 2},
        {"uncentred short", "none", false, "none", 399, 0},
        {"uncentred one frame", "none", false, "none", 400, 1},
        {"uncentred one frame global", "none", false, "global", 400, 0},
        {"uncentred two frames global", "none", false, "global", 560, 1},
        {"per utterance drops last", "reflect", false, "per_utterance", 1600, 10},
        {"per utterance told to keep it", "reflect", false, "per_utterance", 1600, 11, true},
    };
    std::vector<float> x(2000, 0.1f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MelFrontendConfig cfg;
        cfg.num_mels = 8;
        cfg.pad_mode = c.pad_mode;
        cfg.floor_frames = c.floor_frames;
        cfg.normalize = c.normalize;
        cfg.keep_last_frame = c.keep_last_frame;
        MelFrontend fe(cfg);
        // Values that no successful call would leave, used to show that a refusal writes nothing.
        std::vector<float> out{42.0f};
        int32_t mels = -1, frames = -1;
        const transcribe_status st = fe.compute(x.data(), c.n_samples, out, mels, frames, 1);
        if (c.frames == 0) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(out, std::vector<float>{42.0f});  // outputs untouched
            EXPECT_EQ(frames, -1);
        } else {
            ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(frames, c.frames);
            EXPECT_EQ(mels, 8);
            EXPECT_EQ(out.size(), 8u * static_cast<size_t>(c.frames));
        }
    }
    // A null pointer is refused even though the count claims 1000 samples.
    MelFrontend fe{MelFrontendConfig{}};
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    EXPECT_EQ(fe.compute(nullptr, 1000, out, mels, frames, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// The families' "too short" lines quote min_samples: it must be the exact edge.
TEST(MelFrames, MinSamplesIsTheEdgeOfEveryFraming) {
    // The settings that decide how many frames a sample count gives; the cases below combine them.
    struct Framing {
        const char* pad_mode;
        bool floor_frames;
        const char* normalize;
        bool keep_last_frame = false;
    };
    const Framing framings[] = {
        {"constant", false, "none"},  {"constant", true, "none"},         {"reflect", false, "none"},
        {"none", false, "none"},      {"none", false, "global"},          {"reflect", false, "per_utterance"},
        {"none", false, "per_feature"}, {"constant", true, "per_feature"},
        {"reflect", false, "per_utterance", true},
    };
    std::vector<float> x(4000, 0.1f);
    for (const Framing& f : framings) {
        for (int32_t want : {1, 2, 5}) {
            SCOPED_TRACE(std::string(f.pad_mode) + (f.floor_frames ? " floor " : " ") + f.normalize +
                         (f.keep_last_frame ? " keeping the last" : "") + " frames " + std::to_string(want));
            MelFrontendConfig cfg;
            cfg.num_mels = 8;
            cfg.pad_mode = f.pad_mode;
            cfg.floor_frames = f.floor_frames;
            cfg.normalize = f.normalize;
            cfg.keep_last_frame = f.keep_last_frame;
            MelFrontend fe(cfg);
            // This count must give at least the wanted frames, and one sample fewer must not. More
            // than wanted is allowed, since some framings cannot give a single frame: centred with
            // constant padding, the shortest accepted input already gives 2.
            const int64_t n = fe.min_samples(want);
            std::vector<float> out;
            int32_t mels = 0, frames = 0;
            ASSERT_EQ(fe.compute(x.data(), static_cast<size_t>(n), out, mels, frames, 1), TRANSCRIBE_STATUS_OK) << n;
            EXPECT_GE(frames, want);
            // Reset because a refused call leaves frames as it was, and the count from the longer
            // input would still be there.
            frames = 0;
            const transcribe_status st = fe.compute(x.data(), static_cast<size_t>(n - 1), out, mels, frames, 1);
            EXPECT_TRUE(st != TRANSCRIBE_STATUS_OK || frames < want) << n - 1 << " samples gave " << frames;
        }
    }
}

// 1600 samples give 11 centred frames, the last centred on sample 1600, just past the audio, and
// cleared to zero. Floor framing stops at 10, so there is nothing to clear.
TEST(MelNormalise, NoneClearsOnlyFramesPastTheAudio) {
    std::vector<float> x(1600, 0.3f);
    for (bool floor_frames : {false, true}) {
        SCOPED_TRACE(floor_frames);
        MelFrontendConfig cfg;
        cfg.num_mels = 4;
        cfg.normalize = "none";
        cfg.pad_mode = "constant";
        cfg.floor_frames = floor_frames;
        MelFrontend fe(cfg);
        std::vector<float> out;
        int32_t mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 1), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(frames, floor_frames ? 10 : 11);
        for (int32_t m = 0; m < mels; ++m) {
            for (int32_t t = 0; t < frames; ++t) {
                const bool cleared = !floor_frames && t == frames - 1;
                // Requires both directions: a cleared frame is exactly zero, and a counted one
                // never is.
                EXPECT_EQ(out[static_cast<size_t>(m) * frames + t] == 0.0f, cleared) << m << "," << t;
            }
        }
    }
}

// Each band must end with mean 0 and deviation 1 over the counted frames alone.
TEST(MelNormalise, PerFeatureWithConstantPadding) {
    std::vector<float> x(3200);
    // A tone whose pitch keeps rising, so the bands change from frame to frame and have a spread
    // to divide by.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * i * i / 100.0));
    MelFrontendConfig cfg;
    cfg.num_mels = 6;
    cfg.pad_mode = "constant";
    MelFrontend fe(cfg);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 2), TRANSCRIBE_STATUS_OK);
    for (int32_t m = 0; m < mels; ++m) {
        const float* row = out.data() + static_cast<size_t>(m) * frames;
        // The frame past the audio is zero and stays out of the mean and the deviation computed
        // below.
        EXPECT_EQ(row[frames - 1], 0.0f);
        double sum = 0, sq = 0;
        for (int32_t t = 0; t < frames - 1; ++t) sum += row[t];
        const double mean = sum / (frames - 1);
        for (int32_t t = 0; t < frames - 1; ++t) sq += (row[t] - mean) * (row[t] - mean);
        EXPECT_NEAR(mean, 0.0, 1e-4);
        // The deviation divides by the count less one: 3200 samples give 21 frames, 20 of them
        // counted, so the divisor is 19.
        EXPECT_NEAR(std::sqrt(sq / (frames - 2)), 1.0, 1e-3);
    }
}

// Silence makes every band constant; its mean must come out exact, or the
// division by a spread of rounding errors turns the band into noise.
TEST(MelNormalise, PerFeatureConstantBandsBecomeZero) {
    for (const char* pad : {"constant", "reflect"}) {
        // One and two seconds average over 100 and 200 frames, so the mean has to be exact for
        // more than one count.
        for (size_t seconds : {1u, 2u}) {
            MelFrontendConfig cfg;
            cfg.pad_mode = pad;
            MelFrontend fe(cfg);
            const std::vector<float> silence(16000 * seconds, 0.0f);
            std::vector<float> out;
            int32_t mels = 0, frames = 0;
            ASSERT_EQ(fe.compute(silence.data(), silence.size(), out, mels, frames, 2), TRANSCRIBE_STATUS_OK);
            for (float v : out) ASSERT_EQ(v, 0.0f) << pad << ", " << seconds << " s";
        }
    }
}

// 400 uncentred samples give one frame, for which a deviation that divides by the count less one
// would divide by zero. The value equals its own mean, so the result must be 0 and not NaN.
TEST(MelNormalise, SingleCountedFrameStaysFinite) {
    MelFrontendConfig cfg;
    cfg.num_mels = 4;
    cfg.pad_mode = "none";
    MelFrontend fe(cfg);
    std::vector<float> x(400, 0.5f);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(frames, 1);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

// The maximum comes from the configuration and not from the clip. Silence lies below 2 - 8 = -6,
// is lifted to it and becomes (-6 + 4) / 4 = -0.5. One of the 11 centred frames is dropped,
// leaving 10.
TEST(MelNormalise, GlobalClampsToReferenceMaximum) {
    MelFrontendConfig cfg;
    cfg.num_mels = 4;
    cfg.normalize = "global";
    cfg.global_log_mel_max = 2.0f;
    MelFrontend fe(cfg);
    std::vector<float> silence(1600, 0.0f);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(silence.data(), silence.size(), out, mels, frames, 1), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(frames, 10);
    for (float v : out) EXPECT_FLOAT_EQ(v, (2.0f - 8.0f + 4.0f) / 4.0f);
}

// Silence has zero power, so the output shows the lower bound directly. By default the tiny offset
// sets it; once log_clamp_min is given, the clamp value takes its place.
TEST(MelLog, ClampFloorAndTinyOffset) {
    MelFrontendConfig cfg = raw_power_config(512);
    std::vector<float> silence(1600, 0.0f);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(MelFrontend(cfg).compute(silence.data(), silence.size(), out, mels, frames, 1), TRANSCRIBE_STATUS_OK);
    EXPECT_FLOAT_EQ(out[0], std::log(kTiny));
    cfg.log_clamp_min = 1e-5f;
    ASSERT_EQ(MelFrontend(cfg).compute(silence.data(), silence.size(), out, mels, frames, 1), TRANSCRIBE_STATUS_OK);
    EXPECT_FLOAT_EQ(out[0], std::log(1e-5f));
}

// At 16000 points and 16000 samples per second the bin number equals the frequency in hertz, so
// edges and centres can be used as indices.
TEST(MelBank, SlaneyTrianglesPeakAtTheirCentres) {
    MelFrontendConfig cfg;
    cfg.num_mels = 10;
    cfg.n_fft = 16000;  // 1 Hz bins so that a centre falls near a bin
    cfg.win_length = 400;
    MelFrontend fe(cfg);
    const int32_t bins = fe.n_bins();
    const double lo = slaney_mel(0.0), hi = slaney_mel(8000.0);
    for (int32_t m = 0; m < 10; ++m) {
        const double left = slaney_hz(lo + m * (hi - lo) / 11), centre = slaney_hz(lo + (m + 1) * (hi - lo) / 11),
                     right = slaney_hz(lo + (m + 2) * (hi - lo) / 11);
        const float* row = fe.filterbank().data() + static_cast<size_t>(m) * bins;
        // The bin nearest the centre may lie on either side of it, so the expected weight takes
        // the smaller of the two slopes.
        const int32_t k = static_cast<int32_t>(std::lround(centre));
        const double expect = 2.0 / (right - left) *
                              std::min((k - left) / (centre - left), (right - k) / (right - centre));
        EXPECT_NEAR(row[k], expect, 1e-7);
        // The bins at or just outside the edges must have a weight of exactly zero.
        EXPECT_EQ(row[static_cast<int32_t>(std::floor(left))], 0.0f);
        EXPECT_EQ(row[static_cast<int32_t>(std::ceil(right))], 0.0f);
    }
}

// Speech-like sound: a gliding voice with harmonics under a slow envelope,
// noise, a stretch of digital silence and a loud burst, then the zeros a run
// pads a short clip with.
std::vector<float> rich_signal() {
    // Four seconds, of which the loop fills three; the rest stays zero as padding.
    std::vector<float> x(16000 * 4, 0.0f);
    uint32_t seed = 7;
    double phase = 0;
    for (size_t i = 0; i < 16000 * 3; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.02;
        // The pitch glides between 40 and 200 Hz.
        const double f0 = 120.0 + 80.0 * std::sin(2 * kPi * 0.7 * i / 16000);
        // The phase is summed step by step because the pitch changes; multiplying the current
        // pitch by the time would give a different glide.
        phase += 2 * kPi * f0 / 16000;
        double v = 0;
        // Twelve harmonics, each weaker in proportion to its number.
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        // The loudness swings between 0.03 and 0.3, three times a second.
        const double env = 0.3 * (0.55 + 0.45 * std::sin(2 * kPi * 3.0 * i / 16000));
        x[i] = static_cast<float>(env * v + noise);
    }
    // These overwrite parts of the finished voice, so they come after the loop: 0.15 s of silence
    // from 1 s on, then 50 ms from 2.5 s on that flips sign with each sample, the highest
    // frequency the rate can hold.
    std::fill(x.begin() + 16000, x.begin() + 16000 + 2400, 0.0f);  // silence inside the speech
    for (size_t i = 40000; i < 40800; ++i) x[i] = (i % 2 ? 0.9f : -0.9f);
    return x;
}

MelFrontendConfig parakeet_config() { return test::parakeet_mel_config(); }

// Checks the fast path against old_log_mel for both model settings, with the largest single
// difference limited to 1e-4, on one thread and on three.
TEST(MelFormerPath, WhisperAndParakeetFeaturesHold) {
    const std::vector<float> x = rich_signal();
    for (const MelFrontendConfig& cfg : {whisper_config(), parakeet_config()}) {
        SCOPED_TRACE(cfg.n_fft);
        MelFrontend fe(cfg);
        int32_t old_frames = 0;
        const std::vector<float> want = test::old_log_mel(fe, x, old_frames);
        for (int32_t threads : {1, 3}) {
            std::vector<float> got;
            int32_t mels = 0, frames = 0;
            ASSERT_EQ(fe.compute(x.data(), x.size(), got, mels, frames, threads), TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(frames, old_frames);
            ASSERT_EQ(got.size(), want.size());
            double worst = 0;
            // The largest difference is gathered first and checked once, so a failure reports one
            // number instead of thousands.
            for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
            EXPECT_LE(worst, 1e-4) << threads << " threads";
        }
    }
}

// The lengths cover a single point, odd and even sizes, and 400 = 16 * 25, which halves four times
// and leaves an odd part.
TEST(DftReal, MatchesDirectSumForMixedLengths) {
    for (int32_t n : {1, 3, 6, 12, 25, 400}) {
        SCOPED_TRACE(n);
        std::vector<float> cos_t(n), sin_t(n), x(n), re(n), im(n);
        // One full turn of cosine and sine for this length, passed in by the caller.
        for (int32_t j = 0; j < n; ++j) {
            cos_t[j] = static_cast<float>(std::cos(2 * kPi * j / n));
            sin_t[j] = static_cast<float>(std::sin(2 * kPi * j / n));
            x[j] = static_cast<float>(std::sin(1.7 * j) + 0.3 * j / n);
        }
        test::dft_real(x.data(), 1, n, n, cos_t.data(), sin_t.data(), re.data(), im.data());
        // Goes through all n bins, including the mirrored upper half of a real signal's spectrum.
        for (int32_t k = 0; k < n; ++k) {
            double r = 0, i = 0;
            for (int32_t j = 0; j < n; ++j) {
                r += x[j] * std::cos(2 * kPi * j * k / n);
                i -= x[j] * std::sin(2 * kPi * j * k / n);
            }
            // Float rounding grows with the number of terms, so the tolerance does too: 0.0011 for
            // one point and 0.041 for 400.
            EXPECT_NEAR(re[k], r, 1e-3 * (1 + n / 10.0));
            EXPECT_NEAR(im[k], i, 1e-3 * (1 + n / 10.0));
        }
    }
}

}  // namespace
}  // namespace transcribe
