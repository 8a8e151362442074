#include "platform/blas.hpp"

#include <cblas.h>

#include <mutex>

// Joins the library's worker threads; present in its threaded builds.
extern "C" __attribute__((weak)) int blas_thread_shutdown_(void);

namespace transcribe::platform {
namespace {

// The threaded library starts a worker per usable core when it loads, and they
// poll for work for a while. Set to one thread, a call computes on its caller's
// thread alone, whatever other threads call it at the same time, and the
// workers are never used: they are ended at once. Setting the count again
// after that would start them anew, so it is set here only.
void one_thread_of_its_own() {
    static std::once_flag once;
    std::call_once(once, [] {
        openblas_set_num_threads(1);
        if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
    });
}

// As soon as the engine loads, so that the workers stop polling before they
// take much of the cores.
[[maybe_unused]] const bool quiet_at_load = (one_thread_of_its_own(), true);

}  // namespace

void sgemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha,
                     const float* a, int32_t lda, const float* b, int32_t ldb, float beta, float* c,
                     int32_t ldc) {
    one_thread_of_its_own();
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, m,
                n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

std::string blas_core_name() {
    const char* name = openblas_get_corename();
    return name != nullptr ? name : "";
}

}  // namespace transcribe::platform
