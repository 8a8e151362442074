#include "platform/blas.hpp"

#include <cblas.h>

#include <mutex>

namespace transcribe::platform {

void sgemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha,
                     const float* a, int32_t lda, const float* b, int32_t ldb, float beta, float* c,
                     int32_t ldc) {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
    // The single-threaded library shares its packing buffers between callers:
    // two products at once can each compute from the other's operands.
    static std::mutex one_at_a_time;
    const std::lock_guard lock(one_at_a_time);
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, m,
                n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

std::string blas_core_name() {
    const char* name = openblas_get_corename();
    return name != nullptr ? name : "";
}

}  // namespace transcribe::platform
