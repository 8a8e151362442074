#pragma once
// Products of a decoder step's few activation rows by a weight, as a graph
// operation of ours. At batch 1 a product streams its weight once and does
// little with each byte, so the kernels are built around reading the weight:
// a thread's rows read as a few runs side by side, the activation kept in F32
// (quantised once per thread for Q8_0 weights), and ggml's threads sharing the
// weight's rows in one run each.

#include <ggml.h>

#include <cstdint>

namespace transcribe::graph {

// Activation rows a product takes; more go through ggml's own product.
inline constexpr int64_t kMatvecMaxRows = 4;

// Whether w · x can go through matvec_linear: a 2-D F32, F16 or Q8_0 weight in
// host memory with rows side by side, and at most kMatvecMaxRows contiguous
// F32 rows of x of the weight's width (any number for a grouped Q8_0 weight,
// which only these kernels read).
bool matvec_fits(const ggml_tensor* w, const ggml_tensor* x);

// w [K, N] · x [K, T] (+ b [N]) -> [N, T] F32, as ggml_mul_mat then ggml_add.
ggml_tensor* matvec_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// w · x (+ b) for a grouped Q8_0 weight (q8_groups.hpp), x of any shape.
ggml_tensor* grouped_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// ggml_mul_mat(w, x) (+ b), or grouped_linear where w is grouped: no op of
// ggml's reads a grouped weight.
ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// matvec_linear when the operands fit, else weight_product.
ggml_tensor* step_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

}  // namespace transcribe::graph
