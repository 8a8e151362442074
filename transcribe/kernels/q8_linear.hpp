#pragma once
// A Q8_0 weight's product in integers (q8_gemm.hpp) as a graph node, its tiles
// shared out over the node's threads as blas_linear's are.

#include <ggml.h>

namespace transcribe::graph {

// w [K, N] (Q8_0, 2-D, in host memory) · x [K, T, ...] (+ b [N]) -> [N, T, ...] F32.
ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

}  // namespace transcribe::graph
