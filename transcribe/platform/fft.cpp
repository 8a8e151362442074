#include "platform/fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace transcribe::platform {
namespace {

std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

RealFft::RealFft(int32_t n) : n_(n) {
    // Plan on scratch arrays allocated the way every Scratch is, so the
    // new-array execute keeps the alignment the plan assumed.
    double* in = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<size_t>(n)));
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<size_t>(n / 2 + 1)));
    if (in == nullptr || out == nullptr) {
        fftw_free(in);
        fftw_free(out);
        throw std::bad_alloc();
    }
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        plan_ = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    fftw_free(in);
    fftw_free(out);
    if (plan_ == nullptr) throw std::bad_alloc();
}

RealFft::~RealFft() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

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
    const int32_t bins = n_bins();
    for (int32_t k = 0; k < bins; ++k) {
        const double re = out[k][0];
        const double im = out[k][1];
        power[k] = static_cast<float>(re * re + im * im);
    }
}

}  // namespace transcribe::platform
