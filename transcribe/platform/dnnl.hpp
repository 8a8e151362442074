#pragma once
// Row-major matrix products through oneDNN's matmul, on the calling thread
// alone: the engine's workers call it at the same time, each for its own tiles.
// A product of one shape, layout and scaling is made (and its code generated)
// once per thread; the same operands give the same bytes on every call and
// every thread.

#include <cstdint>

namespace transcribe::platform {

// C[m x n] = alpha * op(A) * op(B) + beta * C, all F32 and row-major, with
// leading dimensions as sgemm_row_major takes them. False, and C untouched,
// where oneDNN makes no product for these operands.
bool dnnl_sgemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha, const float* a,
                          int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc);

// The same with A and B in BF16 (the upper halves of F32 values), the sums and C
// in F32.
bool dnnl_bf16_gemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha,
                              const uint16_t* a, int32_t lda, const uint16_t* b, int32_t ldb, float beta, float* c,
                              int32_t ldc);

// Whether this CPU multiplies BF16 pairs in hardware (AVX-512 BF16, or AMX,
// which comes with it) and oneDNN takes that path: elsewhere oneDNN would
// emulate BF16, slower than widening to F32.
bool dnnl_bf16_native();

// Whether oneDNN runs its AVX-512 kernels here, twice as wide as the
// OpenBLAS kernels Debian's build takes on such CPUs.
bool dnnl_avx512();

// The instruction set oneDNN runs on, for the benches to print.
const char* dnnl_isa_name();

}  // namespace transcribe::platform
