#pragma once
// The stt.frontend.* keys, read by one reader from a small description of
// what each family's files hold, and the checks that keep the front end
// within its buffers; no other folder names those keys.

#include <cstdint>
#include <string>

#include "core/hparam_reader.hpp"

namespace transcribe {

struct MelKeys {
  std::string frontend_type{};
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window{}, normalize{};
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
  // The log floor and ceiling, and the band edges in Hz, of the files that state them.
  float log_clamp_min = 0.0f, log_clamp_max = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
  // The fbank front end's frame style, sample scaling, edges and low-frame-rate stacking.
  std::string fbank_style{};
  bool upscale_samples = true, snip_edges = true, apply_cmvn = false;
  int32_t lfr_m = 0, lfr_n = 0;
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
  // Read after all of those, in this order.
  MelKey log_clamp_min = MelKey::unread, log_clamp_max = MelKey::unread;  // default 0
  bool band_hz = false;  // the required mel_lower_hz and mel_upper_hz
  // The required fbank_style, lfr_m and lfr_n; upscale_samples and snip_edges default to true.
  bool fbank = false;
  MelKey apply_cmvn = MelKey::unread;  // defaults to false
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

// What some front ends cannot do, refused with the key named; log lines start with `who`.
// A window whose samples (absent: `samples`) give other than its frames (absent: `frames`) at the hop.
transcribe_status check_mel_window(const char* who, const MelKeys& k, int32_t samples, int32_t frames);
// Dither, where the front end is deterministic.
transcribe_status check_no_dither(const char* who, const MelKeys& k);
// Centred framing, where the front end frames the audio uncentred.
transcribe_status check_uncentred(const char* who, const MelKeys& k);
// Centred framing other than a whole-FFT window over the signal reflected at both ends, where the
// front end centres only so.
transcribe_status check_centred_reflection(const char* who, const MelKeys& k);
// A normalisation the mel front end does not make; Whisper's log-mel scaling
// is taken as its "per_utterance".
transcribe_status check_mel_normalize(const char* who, MelKeys& k);

}  // namespace transcribe
