#pragma once
// GELU in its exact form, 0.5 x (1 + erf(x / sqrt 2)), as a graph operation of
// our own: ggml's computes libm's erff value by value, which was a tenth of an
// encoder's time.

#include <ggml.h>

#include <cstdint>

namespace transcribe::graph {

// gelu(x) element-wise; F32 tensors run the operation below on ggml's threads,
// others ggml's own.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

// y[i] = gelu(x[i]) for i in [0, n), within 1e-6 relative of the exact value for
// every float whose result is a normal float (below -14.5 it is -0).
void gelu_erf_values(const float* x, float* y, int64_t n);

// The same without AVX2, as a processor without it computes them (the two
// differ by the roundings of fused multiply-adds).
void gelu_erf_values_portable(const float* x, float* y, int64_t n);

}  // namespace transcribe::graph
