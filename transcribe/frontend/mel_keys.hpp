#pragma once
// The stt.frontend.* keys of the mel families, read by one reader from a
// small description of what each family's files hold, and the checks that
// keep the front end within its buffers.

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

// How a family's files hold one key: not at all (the field keeps its value),
// always (absent is refused), or maybe (absent takes the default).
enum class MelKey : uint8_t { unread, required, optional };

// The keys a family reads beyond the sizes and the normalisation, which every
// mel file holds; an optional key's default is beside it (pad_mode's is
// "reflect"). The defaults of the fields describe the most common family.
struct MelKeyRules {
  MelKey type = MelKey::required, window = MelKey::required;
  MelKey dither = MelKey::required, pre_emphasis = MelKey::required, f_min = MelKey::required,
         f_max = MelKey::required;
  float f_max_default = 0.0f;  // dither, pre_emphasis and f_min default to 0
  MelKey pad_mode = MelKey::optional, mel_norm = MelKey::optional;
  MelKey center = MelKey::optional;  // never required
  bool center_default = true;
  const char* mel_norm_default = "slaney";
  bool window_keys = false;  // the optional chunk_length, n_samples and nb_max_frames
  // Whisper checks those three against each other and takes any value here.
  bool window_keys_unbounded = false;
};

// Type, sizes, window, levels, padding, then the fixed window, in that order;
// `log_mel_max`, when given, takes "stt.frontend.global_log_mel_max" after the
// normalisation.
void read_mel_keys(gguf::HparamReader& r, MelKeys& k, const MelKeyRules& rules = {}, float* log_mel_max = nullptr);

// The optional chunk_length, n_samples and nb_max_frames keys, within the
// reader's bounds unless `bounded` is false.
void read_mel_window_keys(gguf::HparamReader& r, MelKeys& k, bool bounded = true);

// The sizes the front end divides and indexes by, then the band count the
// encoder reads; log lines start with `who`.
transcribe_status check_mel_keys(const char* who, const MelKeys& k, int32_t encoder_mels);

}  // namespace transcribe
