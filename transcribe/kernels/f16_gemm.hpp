#pragma once
// Products of an F16 (or BF16) weight by F32 activation rows that read the weight as it
// is stored, widening eight values at a time in registers. Through the BLAS
// each tile of the weight was widened to F32 and then packed again by the
// library on every call, which took a third of an encoder's product time on
// short clips (some 50 rows a product), where each weight meets few rows.

#include <cstddef>
#include <cstdint>

#include <ggml.h>

namespace transcribe::graph {

// Whether this CPU has the instructions the products here run on.
bool f16_gemm_usable();

// y[t * ldy + n] = sum over k of w[n][k] x[t][k] for t < rows, n < cols, the
// weight's rows ldw values apart, x's rows ldx floats apart. Each result is
// computed the same way wherever it falls in the tile.
void f16_gemm_tile(const ggml_fp16_t* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx,
                   int64_t rows, float* y, int64_t ldy);

// The same for a BF16 weight, widened as it is read.
void bf16_gemm_tile(const ggml_bf16_t* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx,
                    int64_t rows, float* y, int64_t ldy);

// The same for an F32 weight: for few rows of x, where the BLAS would pack
// each tile of the weight again for as few products.
void f32_gemm_tile(const float* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx, int64_t rows,
                   float* y, int64_t ldy);

}  // namespace transcribe::graph
