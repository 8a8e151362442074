#pragma once
// Kaldi-style log filter banks with low-frame-rate stacking and CMVN.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace transcribe {

namespace platform {
class RealFft;
}

struct FbankConfig {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t frame_length = 0;
    int32_t frame_shift = 0;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t feature_dim = 0;  // num_mels * lfr_m
    bool upscale_samples = false;
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // feature_dim values
    std::vector<float> cmvn_scale;  // feature_dim values
};

// Immutable after construction; compute() is const and keeps its scratch
// local, so batch workers may share one instance. The configuration is
// trusted: the family loaders refuse bad values before building one.
class Fbank {
public:
    explicit Fbank(FbankConfig config);
    ~Fbank();
    Fbank(const Fbank&) = delete;
    Fbank& operator=(const Fbank&) = delete;

    // Fills `out` frame-major (frames x feature_dim) and returns the frame
    // count; a null or too-short input empties `out` and returns 0.
    int32_t compute(const float* samples, size_t n_samples, std::vector<float>& out) const;

    const FbankConfig& config() const { return config_; }
    int32_t n_fft() const { return n_fft_; }
    const std::vector<float>& bank() const { return bank_; }      // num_mels x (n_fft/2+1)
    const std::vector<float>& window() const { return window_; }  // frame_length values

private:
    FbankConfig config_;
    int32_t n_fft_ = 1;
    std::vector<float> bank_;
    std::vector<float> window_;
    std::unique_ptr<platform::RealFft> fft_;
};

}  // namespace transcribe
