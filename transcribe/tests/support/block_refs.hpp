// The double-precision references of the small blocks every family's graphs are checked
// against: the exact GELU, layer norm and a linear layer. Activations are row-major, `rows`
// rows of `D` (or `in`) values; weights in ggml's layout. The family references build on these.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace transcribe::block_ref {

// x Φ(x), with Φ through erf.
inline double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Each row at zero mean and unit variance (the variance over D, plus eps), times g, plus b
// when there is one.
template <class X>
std::vector<double> layer_norm(const X* x, size_t rows, size_t D, const float* g, const float* b, double eps) {
  std::vector<double> y(rows * D);
  for (size_t r = 0; r < rows; ++r) {
    const X* row = x + r * D;
    double mean = 0, var = 0;
    for (size_t d = 0; d < D; ++d) mean += row[d];
    mean /= static_cast<double>(D);
    for (size_t d = 0; d < D; ++d) var += (row[d] - mean) * (row[d] - mean);
    var /= static_cast<double>(D);
    for (size_t d = 0; d < D; ++d)
      y[r * D + d] = (row[d] - mean) / std::sqrt(var + eps) * g[d] + (b != nullptr ? b[d] : 0.0);
  }
  return y;
}

// y[r][o] = Σ_i W[o·in + i] x[r][i] + b[o]: W of ggml extents [in, out], b none or `out` long.
template <class X>
std::vector<double> linear(const X* x, size_t rows, size_t in, const float* W, const float* b, size_t out) {
  std::vector<double> y(rows * out);
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out; ++o) {
      double acc = b != nullptr ? b[o] : 0.0;
      for (size_t i = 0; i < in; ++i) acc += static_cast<double>(W[o * in + i]) * x[r * in + i];
      y[r * out + o] = acc;
    }
  return y;
}

// The same over stored tables: D is g's length.
template <class X>
std::vector<double> layer_norm(const X* x, size_t rows, const std::vector<float>& g, const std::vector<float>& b,
                               double eps) {
  return layer_norm(x, rows, g.size(), g.data(), b.data(), eps);
}

// The same over a stored W and its bias when there is one.
template <class X>
std::vector<double> linear(const X* x, size_t rows, size_t in, const std::vector<float>& W,
                           const std::vector<float>* b, size_t out) {
  return linear(x, rows, in, W.data(), b != nullptr ? b->data() : nullptr, out);
}

// The same over a weight record: its extents ne [in, out] and its data.
template <class X, class Weight>
std::vector<double> linear(const X* x, size_t rows, const Weight& W, const std::vector<float>* b = nullptr) {
  return linear(x, rows, static_cast<size_t>(W.ne[0]), W.data, b, static_cast<size_t>(W.ne[1]));
}

}  // namespace transcribe::block_ref
