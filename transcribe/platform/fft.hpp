#pragma once
// Double-precision real FFT power spectra, standing in for the platform DFT.

#include <cstddef>
#include <cstdint>

namespace transcribe::platform {

// One transform size, any length. Plans are made once per size and process
// (under a lock: the FFT planner is not thread-safe) and kept; `power` may run
// from any thread at once.
class RealFft {
public:
    explicit RealFft(int32_t n);
    ~RealFft() = default;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int32_t size() const { return n_; }
    int32_t n_bins() const { return n_ / 2 + 1; }

    // Scratch for one thread: `in` holds n doubles, `out` n/2+1 complex values.
    class Scratch {
    public:
        explicit Scratch(const RealFft& fft);
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        double* input() { return in_; }

    private:
        friend class RealFft;
        double* in_ = nullptr;
        void* out_ = nullptr;
    };

    // power[k] = |X[k]|^2 of the unscaled DFT of scratch.input(), k in [0, n/2];
    // the input is left as it was.
    void power(Scratch& scratch, float* power) const;

private:
    int32_t n_;
    void* plan_ = nullptr;  // owned by the process-wide table of plans
};

}  // namespace transcribe::platform
