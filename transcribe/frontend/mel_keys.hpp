#pragma once
// The stt.frontend.* keys of the families whose mel front end is stated in
// full by the file, and the checks that keep the front end within its buffers.

#include <cstdint>
#include <string>

#include "core/hparam_reader.hpp"

namespace transcribe {

struct MelKeys {
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

// Type, sizes, window, levels and padding, in that order; `log_mel_max`, when
// given, takes "stt.frontend.global_log_mel_max" after the normalisation.
void read_mel_keys(gguf::HparamReader& r, MelKeys& k, float* log_mel_max = nullptr);

// The optional chunk_length, n_samples and nb_max_frames keys.
void read_mel_window_keys(gguf::HparamReader& r, MelKeys& k);

// The sizes the front end divides and indexes by, then the band count the
// encoder reads; log lines start with `who`.
transcribe_status check_mel_keys(const char* who, const MelKeys& k, int32_t encoder_mels);

}  // namespace transcribe
