// Mono samples from one rate to another, a block at a time, so that a long
// file is never held at its own rate.
#pragma once

#include <soxr.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::cli {

class Resampler {
public:
    static std::expected<Resampler, std::string> make(double from, double to);

    // Appends what `n` samples make; n == 0 flushes what the resampler still holds.
    std::expected<void, std::string> push(const float* in, size_t n, std::vector<float>& out);

private:
    struct Deleter {
        void operator()(soxr_t r) const { soxr_delete(r); }
    };
    double ratio_ = 1.0;
    std::unique_ptr<soxr, Deleter> soxr_;
};

}  // namespace transcribe::cli
