/*
 * Turns an encoder's hyper-parameters into a flat list of product shapes, and sums such a list
 * into floating-point operations. Only sizes are worked out here; no matrix is touched.
 */
#include "kernels/products.hpp"

namespace transcribe::kernels {

double flops(const std::vector<Product>& products) {
  double total = 0;
  // The 2 is one multiply and one add per inner step; factors are widened to double before
  // multiplying, so large shapes cannot overflow int64_t.
  for (const Product& p : products)
    total += 2.0 * static_cast<double>(p.rows) * static_cast<double>(p.n) * static_cast<double>(p.k) *
             static_cast<double>(p.count);
  return total;
}

std::vector<Product> whisper_encoder(const WhisperShape& s) {
  // H must be nonzero and divide D, or dh is cut short.
  const int64_t T = s.frames / 2, dh = s.D / s.H;
  std::vector<Product> out{{s.frames, s.D, 3 * s.M, 1}, {T, s.D, 3 * s.D, 1}};
  for (int64_t l = 0; l < s.layers; ++l) {
    out.push_back({T, s.D, s.D, 4});
    out.push_back({T, s.F, s.D, 1});
    out.push_back({T, s.D, s.F, 1});
    out.push_back({T, T, dh, s.H});
    out.push_back({T, dh, T, s.H});
  }
  return out;
}

std::vector<Product> parakeet_encoder(const ParakeetShape& s) {
  // Three stride-2 convolutions with padding 1 and kernel 3.
  auto half = [](int64_t n) { return (n + 2 - 3) / 2 + 1; };
  // Each halving rounds up: 3001 frames give 1501, 751, then T = 376.
  const int64_t f1 = half(s.M), t1 = half(s.frames), f2 = half(f1), t2 = half(t1), f3 = half(f2), T = half(t2);
  // One row per relative offset, -(T-1) to T-1: 751 for T = 376.
  const int64_t dh = s.D / s.H, P = 2 * T - 1;
  std::vector<Product> out{{f1 * t1, s.C, 9, 1}, {f2 * t2, s.C, s.C, 1}, {f3 * T, s.C, s.C, 1}, {T, s.D, f3 * s.C, 1}};
  for (int64_t l = 0; l < s.layers; ++l) {
    out.push_back({T, s.F, s.D, 2});
    out.push_back({T, s.D, s.F, 2});
    out.push_back({T, s.D, s.D, 4});
    out.push_back({P, s.D, s.D, 1});
    out.push_back({T, T, dh, s.H});
    out.push_back({T, P, dh, s.H});
    out.push_back({T, dh, T, s.H});
    out.push_back({T, 2 * s.D, s.D, 1});
    out.push_back({T, s.D, s.D, 1});
  }
  return out;
}

}  // namespace transcribe::kernels
