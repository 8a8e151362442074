#pragma once
// Single-precision matrix product, standing in for the platform BLAS.

#include <cstdint>
#include <string>

namespace transcribe::platform {

// C[m x n] = alpha * op(A) * op(B) + beta * C, all row-major. The library is
// kept at one thread: the engine runs its own workers around it, and each may
// call it at the same time as the others.
void sgemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha,
                     const float* a, int32_t lda, const float* b, int32_t ldb, float beta, float* c,
                     int32_t ldc);

// The kernel the library picked for this CPU (or was told to take by its environment).
std::string blas_core_name();

}  // namespace transcribe::platform
