// A plain HTK-scale mel bank to hold a front end's bank against: triangles
// between edges evenly spaced on ln(1 + f / 700) (the scale's constant
// cancels out of the edges), linear in Hz, each peaking at 1.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace transcribe::test {

inline std::vector<double> htk_reference_bank(int sample_rate, int n_fft, int mels, double f_min, double f_max) {
  const int bins = n_fft / 2 + 1;
  const double lo = std::log1p(f_min / 700.0), hi = std::log1p(f_max / 700.0);
  std::vector<double> hz(static_cast<size_t>(mels) + 2);
  for (size_t i = 0; i < hz.size(); ++i) hz[i] = 700.0 * std::expm1(lo + (hi - lo) * static_cast<double>(i) / (mels + 1));
  std::vector<double> bank(static_cast<size_t>(mels) * bins);
  for (int m = 0; m < mels; ++m) {
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(sample_rate) / 2.0 * k / (bins - 1);
      const double up = (f - hz[m]) / (hz[m + 1] - hz[m]), down = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
      bank[static_cast<size_t>(m) * bins + k] = std::max(0.0, std::min(up, down));
    }
  }
  return bank;
}

inline void expect_htk_bank(const std::vector<float>& got, int sample_rate, int n_fft, int mels, double f_min,
                            double f_max) {
  const std::vector<double> want = htk_reference_bank(sample_rate, n_fft, mels, f_min, f_max);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << "weight " << i;
}

}  // namespace transcribe::test
