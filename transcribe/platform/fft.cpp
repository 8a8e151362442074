#include "platform/fft.hpp"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace transcribe::platform {
namespace {

std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// One plan per size for the life of the process. Made on arrays allocated the
// way every Scratch is, so the new-array execute keeps the alignment the plan
// assumed.
fftw_plan plan_for(int32_t n) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    // Never freed, not even at exit: shared by every front end, and a map destroyed
    // with the statics would leave its plans unreachable for the leak checker.
    static auto& plans = *new std::map<int32_t, fftw_plan>;
    if (auto it = plans.find(n); it != plans.end()) return it->second;
    double* in = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<size_t>(n)));
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<size_t>(n / 2 + 1)));
    fftw_plan plan = nullptr;
    if (in != nullptr && out != nullptr) {
        // Callers rely on the input staying as it was.
        // Estimated, not measured: a measured plan runs a fifth faster at the front ends'
        // sizes but stalls the process 85-150 ms per size to make, and picks its algorithm
        // by timing, so the same audio could give other features in another process.
        plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    fftw_free(in);
    fftw_free(out);
    if (plan == nullptr) throw std::bad_alloc();
    plans.emplace(n, plan);
    return plan;
}

typedef double D4 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));

// Built for AVX2 as well, taken where the processor has it; four bins at a time.
__attribute__((target_clones("avx2", "default"))) void squared_magnitudes(const fftw_complex* x, int32_t bins,
                                                                          float* power) {
    int32_t k = 0;
    for (; k + 4 <= bins; k += 4) {
        D4 a, b;  // re, im of bins k, k+1, then of k+2, k+3
        std::memcpy(&a, x + k, sizeof a);
        std::memcpy(&b, x + k + 2, sizeof b);
        a *= a;
        b *= b;
        const D4 re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const D4 im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const F4 p = __builtin_convertvector(re + im, F4);
        std::memcpy(power + k, &p, sizeof p);
    }
    for (; k < bins; ++k) power[k] = static_cast<float>(x[k][0] * x[k][0] + x[k][1] * x[k][1]);
}

}  // namespace

RealFft::RealFft(int32_t n) : n_(n), plan_(plan_for(n)) {}

RealFft::Scratch::Scratch(const RealFft& fft) {
    in_ = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<size_t>(fft.n_)));
    out_ = fftw_malloc(sizeof(fftw_complex) * static_cast<size_t>(fft.n_bins()));
    if (in_ == nullptr || out_ == nullptr) {
        fftw_free(in_);
        fftw_free(out_);
        throw std::bad_alloc();
    }
}

RealFft::Scratch::~Scratch() {
    fftw_free(in_);
    fftw_free(out_);
}

void RealFft::power(Scratch& scratch, float* power) const {
    auto* out = static_cast<fftw_complex*>(scratch.out_);
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), scratch.in_, out);
    squared_magnitudes(out, n_bins(), power);
}

}  // namespace transcribe::platform
