#include "frontend/mel_keys.hpp"

namespace transcribe {

void read_mel_keys(gguf::HparamReader& r, MelKeys& k, float* log_mel_max) {
  r.str("stt.frontend.type", k.frontend_type);
  r.u32("stt.frontend.num_mels", k.num_mels);
  r.u32("stt.frontend.sample_rate", k.sample_rate);
  r.u32("stt.frontend.n_fft", k.n_fft);
  r.u32("stt.frontend.win_length", k.win_length);
  r.u32("stt.frontend.hop_length", k.hop_length);
  r.str("stt.frontend.window", k.window);
  r.str("stt.frontend.normalize", k.normalize);
  if (log_mel_max != nullptr) r.f32("stt.frontend.global_log_mel_max", *log_mel_max);
  r.f32("stt.frontend.dither", k.dither);
  r.f32("stt.frontend.pre_emphasis", k.pre_emphasis);
  r.f32("stt.frontend.f_min", k.f_min);
  r.f32("stt.frontend.f_max", k.f_max);
  r.opt_str("stt.frontend.pad_mode", "reflect", k.pad_mode);
  r.opt_bool("stt.frontend.center", true, k.center);
  r.opt_str("stt.frontend.mel_norm", "slaney", k.mel_norm);
}

void read_mel_window_keys(gguf::HparamReader& r, MelKeys& k) {
  r.opt_u32("stt.frontend.chunk_length", k.chunk_length);
  r.opt_u32("stt.frontend.n_samples", k.n_samples);
  r.opt_u32("stt.frontend.nb_max_frames", k.nb_max_frames);
}

transcribe_status check_mel_keys(const char* who, const MelKeys& k, int32_t encoder_mels) {
  if (transcribe_status st =
          gguf::check_frontend_sizes(who, k.num_mels, k.n_fft, k.win_length, k.hop_length, k.sample_rate);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (k.num_mels != encoder_mels)
    return gguf::refuse("%s: frontend num_mels (%d) != encoder num_mel_bins (%d)", who, k.num_mels, encoder_mels);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
