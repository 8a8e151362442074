#include "frontend/mel_keys.hpp"

#include "core/gguf_read.hpp"

namespace transcribe {
namespace {

void read_str(gguf::HparamReader& r, MelKey need, const char* key, const char* def, std::string& out) {
  if (need == MelKey::required) r.str(key, out);
  else if (need == MelKey::optional) r.opt_str(key, def, out);
}

void read_f32(gguf::HparamReader& r, MelKey need, const char* key, float def, float& out) {
  if (need == MelKey::required) r.f32(key, out);
  else if (need == MelKey::optional) r.opt_f32(key, def, out);
}

}  // namespace

void read_mel_keys(gguf::HparamReader& r, MelKeys& k, const MelKeyRules& rules, float* log_mel_max) {
  read_str(r, rules.type, "stt.frontend.type", "", k.frontend_type);
  r.u32("stt.frontend.num_mels", k.num_mels);
  r.u32("stt.frontend.sample_rate", k.sample_rate);
  r.u32("stt.frontend.n_fft", k.n_fft);
  r.u32("stt.frontend.win_length", k.win_length);
  r.u32("stt.frontend.hop_length", k.hop_length);
  read_str(r, rules.window, "stt.frontend.window", "", k.window);
  r.str("stt.frontend.normalize", k.normalize);
  if (log_mel_max != nullptr) r.f32("stt.frontend.global_log_mel_max", *log_mel_max);
  read_f32(r, rules.dither, "stt.frontend.dither", 0.0f, k.dither);
  read_f32(r, rules.pre_emphasis, "stt.frontend.pre_emphasis", 0.0f, k.pre_emphasis);
  read_f32(r, rules.f_min, "stt.frontend.f_min", 0.0f, k.f_min);
  read_f32(r, rules.f_max, "stt.frontend.f_max", rules.f_max_default, k.f_max);
  read_str(r, rules.pad_mode, "stt.frontend.pad_mode", "reflect", k.pad_mode);
  if (rules.center != MelKey::unread) r.opt_bool("stt.frontend.center", rules.center_default, k.center);
  read_str(r, rules.mel_norm, "stt.frontend.mel_norm", rules.mel_norm_default, k.mel_norm);
  if (rules.window_keys) read_mel_window_keys(r, k, !rules.window_keys_unbounded);
}

void read_mel_window_keys(gguf::HparamReader& r, MelKeys& k, bool bounded) {
  const auto read = [&](const char* key, int32_t& out) {
    if (bounded) return r.opt_u32(key, out);
    r.step([&] {
      uint32_t v = 0;
      const int found = gguf::find_u32(r.ctx, key, v);
      if (found == 2) return gguf::refuse("%s: \"%s\" has wrong type", r.who, key);
      if (found == 1) out = static_cast<int32_t>(v);
      return TRANSCRIBE_STATUS_OK;
    });
  };
  read("stt.frontend.chunk_length", k.chunk_length);
  read("stt.frontend.n_samples", k.n_samples);
  read("stt.frontend.nb_max_frames", k.nb_max_frames);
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
