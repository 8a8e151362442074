// Kaldi filter bank: framing, a plain per-frame reference, stacking and CMVN.
#include "frontend/fbank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace transcribe {
namespace {

// Lowest energy a band may have before its logarithm is taken, so no output value falls below
// log(1.1920929e-07), about -15.94.
constexpr float kFloor = 1.1920929e-07f;

// feature_dim has to follow lfr_m: stacking 7 frames of 80 bands gives 560 values per output row,
// the stride the stacking test uses.
FbankConfig base_config(int32_t lfr_m, int32_t lfr_n) {
    FbankConfig c;
    c.num_mels = 80;
    c.sample_rate = 16000;
    c.frame_length = 400;
    c.frame_shift = 160;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    c.feature_dim = 80 * lfr_m;
    c.upscale_samples = true;
    return c;
}

std::vector<float> test_signal(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 300.0 * i / 16000) +
                                  0.1 * std::sin(2 * std::numbers::pi * 3100.0 * i / 16000 + 0.5));
    }
    return x;
}

// The 400-sample frame is rounded up to a 512-point transform, which has 512 / 2 + 1 = 257 bins.
// The window is symmetric, dividing by 399, so both ends equal 0.54 - 0.46 = 0.08.
TEST(Fbank, GeometryAndHammingWindow) {
    Fbank fb(base_config(1, 1));
    EXPECT_EQ(fb.n_fft(), 512);
    EXPECT_EQ(fb.bank().size(), 80u * 257u);
    EXPECT_NEAR(fb.window()[0], 0.08f, 1e-7);
    EXPECT_NEAR(fb.window()[399], 0.08f, 1e-7);
    EXPECT_NEAR(fb.window()[133], 0.54 - 0.46 * std::cos(2 * std::numbers::pi * 133 / 399), 1e-7);
    for (float w : fb.bank()) EXPECT_GE(w, 0.0f);
}

// Exactly 400 samples make one frame, which is rebuilt here step by step: scale, remove the mean,
// pre-emphasise, window, transform, filter, log.
TEST(Fbank, FirstFrameMatchesPlainReference) {
    Fbank fb(base_config(1, 1));
    const std::vector<float> x = test_signal(400);
    std::vector<float> out;
    ASSERT_EQ(fb.compute(x.data(), x.size(), out), 1);

    std::vector<double> f(400);
    double mean = 0;
    // The inner assignment fills f with samples on the 16-bit scale, as upscale_samples asks,
    // while the sum gathers their mean.
    for (int i = 0; i < 400; ++i) mean += (f[i] = x[i] * 32768.0);
    mean /= 400;
    for (double& v : f) v -= mean;
    // Runs backwards so that f[i - 1] still holds its unemphasised value when f[i] reads it.
    for (int i = 399; i >= 1; --i) f[i] -= 0.97 * f[i - 1];
    // The first sample has no predecessor and stands in for its own.
    f[0] *= 1.0 - 0.97;
    for (int i = 0; i < 400; ++i) f[i] *= fb.window()[i];
    // Kaldi's triangles, straight in the mel domain.
    auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
    // 80 overlapping triangles need 82 edges, hence 81 equal mel steps between 20 Hz and 8000 Hz.
    const double lo = mel(20.0), delta = (mel(8000.0) - lo) / 81;
    for (int b = 0; b < 80; b += 7) {
        double e = 0;
        for (int k = 0; k <= 256; ++k) {
            double re = 0, im = 0;
            // Stopping at 400 while the angle divides by 512 equals padding the frame with zeros.
            for (int j = 0; j < 400; ++j) {
                re += f[j] * std::cos(2 * std::numbers::pi * j * k / 512);
                im -= f[j] * std::sin(2 * std::numbers::pi * j * k / 512);
            }
            const double fk = mel(k * 16000.0 / 512), l = lo + b * delta, c = lo + (b + 1) * delta,
                         r = lo + (b + 2) * delta;
            // The slopes are linear in mel, not in hertz.
            const double w = (fk > l && fk <= c) ? (fk - l) / (c - l) : (fk > c && fk < r) ? (r - fk) / (r - c) : 0;
            e += w * (re * re + im * im);
        }
        EXPECT_NEAR(out[b], std::log(std::max(e, 1.1920929e-07)), 1e-3) << b;
    }
}

// Removing the mean leaves nothing of a constant frame, so all bands hit the floor. 1000 samples
// give (1000 - 400) / 160 + 1 = 4 frames.
TEST(Fbank, ConstantInputIsFlooredEverywhere) {
    Fbank fb(base_config(1, 1));
    std::vector<float> x(1000, 0.7f);
    std::vector<float> out;
    ASSERT_EQ(fb.compute(x.data(), x.size(), out), 4);
    for (float v : out) EXPECT_FLOAT_EQ(v, std::log(kFloor));
}

// Part j of output row i is base frame 6i + j - 3, clamped to 0..97. Row 16 therefore starts at 93
// and repeats 97 once the frames run out; 98 frames in steps of 6 round up to 17 rows.
TEST(Fbank, StackingRepeatsEdgeFrames) {
    const std::vector<float> x = test_signal(16000);
    std::vector<float> base, stacked;
    ASSERT_EQ(Fbank(base_config(1, 1)).compute(x.data(), x.size(), base), 98);
    ASSERT_EQ(Fbank(base_config(7, 6)).compute(x.data(), x.size(), stacked), 17);
    auto frame = [&](int32_t s) { return std::vector<float>(base.begin() + s * 80, base.begin() + (s + 1) * 80); };
    auto part = [&](int32_t i, int32_t j) {
        const auto* p = stacked.data() + static_cast<size_t>(i) * 560 + static_cast<size_t>(j) * 80;
        return std::vector<float>(p, p + 80);
    };
    const int32_t last_sources[7] = {93, 94, 95, 96, 97, 97, 97};
    for (int32_t j = 0; j < 7; ++j) EXPECT_EQ(part(16, j), frame(last_sources[j])) << j;
    const int32_t first_sources[7] = {0, 0, 0, 0, 1, 2, 3};  // three frames of left padding
    for (int32_t j = 0; j < 7; ++j) EXPECT_EQ(part(0, j), frame(first_sources[j])) << j;

    // With a single frame every source index clamps to 0, so the row is that frame seven times.
    // base is overwritten here, so frame() no longer reads the long signal.
    std::vector<float> one;
    ASSERT_EQ(Fbank(base_config(7, 6)).compute(x.data(), 400, one), 1);
    ASSERT_EQ(Fbank(base_config(1, 1)).compute(x.data(), 400, base), 1);
    for (int32_t j = 0; j < 7; ++j) EXPECT_EQ(std::vector<float>(one.begin() + j * 80, one.begin() + (j + 1) * 80), base);
}

// 399 samples are one short of a frame. The stale contents of out show that it is emptied, not
// left alone.
TEST(Fbank, ShortOrNullInputGivesNoFrames) {
    Fbank fb(base_config(1, 1));
    std::vector<float> x(399, 0.1f);
    std::vector<float> out(5, 1.0f);
    EXPECT_EQ(fb.compute(x.data(), x.size(), out), 0);
    EXPECT_TRUE(out.empty());
    out.assign(3, 1.0f);
    EXPECT_EQ(fb.compute(nullptr, 1000, out), 0);
    EXPECT_TRUE(out.empty());
}

// Samples 32768 times larger have 32768 squared times the power, which adds 2 ln 32768, about
// 20.79, to each log value.
TEST(Fbank, UpscaleIsAConstantLogOffset) {
    const std::vector<float> x = test_signal(800);
    FbankConfig quiet = base_config(1, 1);
    quiet.upscale_samples = false;
    std::vector<float> loud_out, quiet_out;
    ASSERT_EQ(Fbank(base_config(1, 1)).compute(x.data(), x.size(), loud_out), 3);
    ASSERT_EQ(Fbank(quiet).compute(x.data(), x.size(), quiet_out), 3);
    const double offset = 2 * std::log(32768.0);
    for (size_t i = 0; i < loud_out.size(); ++i) {
        // Near the floor the offset is hidden, so only quiet values at least 5 above it are
        // compared.
        if (quiet_out[i] > std::log(kFloor) + 5) {
            EXPECT_NEAR(loud_out[i] - quiet_out[i], offset, 1e-3) << i;
        }
    }
}

// Each of the 2 x 80 dimensions has its own shift, so a misaligned table would show. The order
// matters: a value of 4 in dimension 10 gives (4 + 10) * 0.5 = 7, not 12.
TEST(Fbank, CmvnShiftsThenScales) {
    const std::vector<float> x = test_signal(800);
    FbankConfig cfg = base_config(2, 1);
    cfg.apply_cmvn = true;
    for (int32_t d = 0; d < 160; ++d) {
        cfg.cmvn_shift.push_back(static_cast<float>(d));
        cfg.cmvn_scale.push_back(0.5f);
    }
    std::vector<float> plain, normed;
    ASSERT_EQ(Fbank(base_config(2, 1)).compute(x.data(), x.size(), plain), 3);
    ASSERT_EQ(Fbank(cfg).compute(x.data(), x.size(), normed), 3);
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_FLOAT_EQ(normed[i], (plain[i] + static_cast<float>(i % 160)) * 0.5f);
}

}  // namespace
}  // namespace transcribe
