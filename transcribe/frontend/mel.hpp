#pragma once
// Log-mel spectrogram front end shared by the mel-input model families.

#include "transcribe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {

namespace platform {
class RealFft;
}

struct MelFrontendConfig {
    int32_t sample_rate = 16000;
    int32_t num_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";       // "none", "constant", anything else reflects
    std::string window = "hann_symmetric";  // "hann_periodic" or symmetric Hann
    std::string normalize = "per_feature";  // "none", "global", "per_utterance", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> filterbank;  // num_mels x n_bins, empty: build a Slaney bank
    float log_clamp_min = 0.0f;
    std::vector<float> window_table;  // empty: compute the window
    // Centred frames: true keeps the n / hop that NeMo's lengths count, every one normalised; false
    // keeps n / hop + 1, the last centred at or past the end.
    bool floor_frames = false;
    // "global" and "per_utterance" drop the frame centred past the last hop (Whisper's
    // log-mel does); true keeps every centred frame and takes the peak over all of them.
    bool keep_last_frame = false;
};

// Slaney mel scale used to build the default bank.
double slaney_mel(double hz);
double slaney_hz(double mel);

// HTK mel scale, 2595 log10(1 + f / 700).
double htk_mel(double hz);
double htk_hz(double mel);

// The bank a file's mel_norm "htk" names: num_mels triangles evenly spaced on
// the HTK scale from cfg.f_min to cfg.f_max, each peaking at 1 (no area
// normalisation), as num_mels rows of n_fft / 2 + 1 weights.
std::vector<float> htk_filterbank(const MelFrontendConfig& cfg);

// Immutable after construction: one instance serves concurrent compute()
// calls. The configuration is trusted; family loaders validate it first.
class MelFrontend {
public:
    explicit MelFrontend(MelFrontendConfig config);
    ~MelFrontend();
    MelFrontend(const MelFrontend&) = delete;
    MelFrontend& operator=(const MelFrontend&) = delete;

    // out = num_mels x frames, mel-major. A null or too-short input returns
    // TRANSCRIBE_STATUS_INVALID_ARGUMENT with the outputs untouched.
    // n_threads below 1 uses every hardware thread.
    transcribe_status compute(const float* samples, size_t n_samples, std::vector<float>& out, int32_t& n_mels,
                              int32_t& n_frames, int32_t n_threads) const;

    // The fewest samples for which compute() gives at least `frames` output
    // frames (frames >= 1), for the families' "too short" lines.
    int64_t min_samples(int32_t frames = 1) const;

    const MelFrontendConfig& config() const { return config_; }
    int32_t n_bins() const { return n_bins_; }
    const std::vector<double>& window_values() const { return window_values_; }
    const std::vector<float>& filterbank() const { return filterbank_; }

private:
    void spectrum(const float* buffer, size_t len, int32_t n_frames, int32_t n_workers, std::vector<float>& mel) const;

    MelFrontendConfig config_;
    int32_t n_bins_ = 0;
    std::vector<double> window_values_;
    std::vector<float> filterbank_;
    // Each band's weights from its first to its last non-zero bin: the mel
    // triangles cover a few bins each, so a dense product is mostly zeros.
    std::vector<int32_t> band_first_, band_count_, band_at_;
    std::vector<float> band_weights_;
    float silent_log_ = 0.0f;  // a band's logarithm for an all-zero frame
    int32_t window_first_ = 0, window_last_ = 0;  // where the window is not 0
    std::unique_ptr<platform::RealFft> fft_;
};

}  // namespace transcribe
