/*
 * Fills a MelKeys from a model file's stt.frontend.* keys and refuses settings that a front end
 * could not honour. read_mel_keys walks the keys in one fixed order and lets MelKeyRules decide
 * which are read and what an absent one becomes. The checks work on the filled struct, so they
 * come after reading, and check_mel_keys goes before check_mel_window, which divides by the hop.
 * check_mel_normalize also rewrites its argument, so it must run before the normalisation is
 * copied into a MelFrontendConfig.
 */
#include "frontend/mel_keys.hpp"

#include "core/gguf_read.hpp"

namespace transcribe {
namespace {

// MelKey::unread matches neither branch, so `out` keeps what it held and `def` goes unused.
void read_str(gguf::HparamReader& r, MelKey need, const char* key, const char* def, std::string& out) {
  if (need == MelKey::required) r.str(key, out);
  else if (need == MelKey::optional) r.opt_str(key, def, out);
}

void read_f32(gguf::HparamReader& r, MelKey need, const char* key, float def, float& out) {
  if (need == MelKey::required) r.f32(key, out);
  else if (need == MelKey::optional) r.opt_f32(key, def, out);
}

// Sizes beyond those of any model there is (FFTs of 320 to 512 points, 64 to
// 128 bands, 16 kHz, fixed windows of 30 s): only damaged files carry more,
// and the front ends size their tables by them, so they are refused when read.
constexpr uint32_t kMaxStack = 64;  // lfr_m and lfr_n
// A fixed window of at most ten minutes, at any rate and hop.
constexpr uint32_t kMaxChunkSeconds = 600, kMaxWindowSamples = 600 * gguf::kMaxSampleRate,
                   kMaxWindowFrames = 600 * 1000;

}  // namespace

void read_mel_keys(gguf::HparamReader& r, MelKeys& k, const MelKeyRules& rules, float* log_mel_max) {
  read_str(r, rules.type, "stt.frontend.type", "", k.frontend_type);
  r.u32("stt.frontend.num_mels", k.num_mels, gguf::kMaxMels);
  r.u32("stt.frontend.sample_rate", k.sample_rate, gguf::kMaxSampleRate);
  r.u32("stt.frontend.n_fft", k.n_fft, gguf::kMaxFft);
  r.u32("stt.frontend.win_length", k.win_length, gguf::kMaxFft);
  r.u32("stt.frontend.hop_length", k.hop_length, gguf::kMaxFft);
  read_str(r, rules.window, "stt.frontend.window", "", k.window);
  r.str("stt.frontend.normalize", k.normalize);
  // With a null pointer the key is not looked up at all; with a target it is required.
  if (log_mel_max != nullptr) r.f32("stt.frontend.global_log_mel_max", *log_mel_max);
  read_f32(r, rules.dither, "stt.frontend.dither", 0.0f, k.dither);
  read_f32(r, rules.pre_emphasis, "stt.frontend.pre_emphasis", 0.0f, k.pre_emphasis);
  read_f32(r, rules.f_min, "stt.frontend.f_min", 0.0f, k.f_min);
  read_f32(r, rules.f_max, "stt.frontend.f_max", rules.f_max_default, k.f_max);
  read_str(r, rules.pad_mode, "stt.frontend.pad_mode", "reflect", k.pad_mode);
  // Only unread is told apart here: the key is read as optional under either other rule, so an
  // absent one takes center_default.
  if (rules.center != MelKey::unread) r.opt_bool("stt.frontend.center", rules.center_default, k.center);
  read_str(r, rules.mel_norm, "stt.frontend.mel_norm", rules.mel_norm_default, k.mel_norm);
  // The flag changes sense on the way: window_keys_unbounded = true arrives as bounded = false.
  if (rules.window_keys) read_mel_window_keys(r, k, !rules.window_keys_unbounded);
  read_f32(r, rules.log_clamp_min, "stt.frontend.log_clamp_min", 0.0f, k.log_clamp_min);
  read_f32(r, rules.log_clamp_max, "stt.frontend.log_clamp_max", 0.0f, k.log_clamp_max);
  if (rules.band_hz) {
    r.f32("stt.frontend.mel_lower_hz", k.mel_lower_hz);
    r.f32("stt.frontend.mel_upper_hz", k.mel_upper_hz);
  }
  if (rules.fbank) {
    r.str("stt.frontend.fbank_style", k.fbank_style);
    r.opt_bool("stt.frontend.upscale_samples", true, k.upscale_samples);
    r.opt_bool("stt.frontend.snip_edges", true, k.snip_edges);
    r.u32("stt.frontend.lfr_m", k.lfr_m, kMaxStack);
    r.u32("stt.frontend.lfr_n", k.lfr_n, kMaxStack);
  }
  if (rules.apply_cmvn != MelKey::unread) r.opt_bool("stt.frontend.apply_cmvn", false, k.apply_cmvn);
}

void read_mel_window_keys(gguf::HparamReader& r, MelKeys& k, bool bounded) {
  const auto read = [&](const char* key, uint32_t at_most, int32_t& out) {
    if (bounded) return r.opt_u32(key, out, at_most);
    // Without bounds the type is still checked, but the value is not held to `at_most`. An absent
    // key leaves `out` alone, so a field still at 0 reads as "not stated" in check_mel_window.
    r.step([&] {
      uint32_t v = 0;
      const int found = gguf::find_u32(r.ctx, key, v);
      if (found == 2) return gguf::refuse("%s: \"%s\" has wrong type", r.who, key);
      if (found == 1) out = static_cast<int32_t>(v);
      return TRANSCRIBE_STATUS_OK;
    });
  };
  read("stt.frontend.chunk_length", kMaxChunkSeconds, k.chunk_length);
  read("stt.frontend.n_samples", kMaxWindowSamples, k.n_samples);
  read("stt.frontend.nb_max_frames", kMaxWindowFrames, k.nb_max_frames);
}

transcribe_status check_mel_keys(const char* who, const MelKeys& k, int32_t encoder_mels) {
  if (transcribe_status st =
          gguf::check_frontend_sizes(who, k.num_mels, k.n_fft, k.win_length, k.hop_length, k.sample_rate);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The encoder's input width is fixed by its weights: 80 bands for an encoder of 128 are refused
  // although each is a usable size.
  if (k.num_mels != encoder_mels)
    return gguf::refuse("%s: frontend num_mels (%d) != encoder num_mel_bins (%d)", who, k.num_mels, encoder_mels);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_mel_window(const char* who, const MelKeys& k, int32_t samples, int32_t frames) {
  // Only a positive key replaces the caller's default, so a file may state one of the pair and
  // have it held against the default of the other.
  if (k.n_samples > 0) samples = k.n_samples;
  if (k.nb_max_frames > 0) frames = k.nb_max_frames;
  // Whole hops only: 480000 samples at hop 160 make 3000 frames, and so do 480100. The hop must
  // not be 0 by now.
  const int64_t made = samples / k.hop_length;
  if (made == frames) return TRANSCRIBE_STATUS_OK;
  return gguf::refuse("%s: stt.frontend.n_samples=%d gives %lld mel frames at hop_length %d, not "
                      "stt.frontend.nb_max_frames=%d",
                      who, samples, static_cast<long long>(made), k.hop_length, frames);
}

transcribe_status check_no_dither(const char* who, const MelKeys& k) {
  // An exact comparison is enough, as the value is read or defaulted, not computed.
  if (k.dither == 0.0f) return TRANSCRIBE_STATUS_OK;
  return gguf::refuse("%s: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)", who,
                      static_cast<double>(k.dither));
}

transcribe_status check_uncentred(const char* who, const MelKeys& k) {
  // MelKeys starts with center = true, so a file without the key passes only if it was read with
  // center_default = false.
  if (!k.center) return TRANSCRIBE_STATUS_OK;
  return gguf::refuse("%s: stt.frontend.center = true is not supported (the front end frames the audio uncentred)",
                      who);
}

transcribe_status check_centred_reflection(const char* who, const MelKeys& k) {
  // Uncentred settings pass whatever their padding and window. Centred ones need both conditions:
  // a 400-sample window in a 512-point FFT is refused even with reflect.
  if (!k.center || (k.pad_mode == "reflect" && k.win_length == k.n_fft)) return TRANSCRIBE_STATUS_OK;
  return gguf::refuse("%s: stt.frontend.center = true needs stt.frontend.pad_mode reflect and win_length = n_fft "
                      "(pad_mode=%s win_length=%d n_fft=%d)",
                      who, k.pad_mode.c_str(), k.win_length, k.n_fft);
}

transcribe_status check_mel_normalize(const char* who, MelKeys& k) {
  // Renamed before the test, so the alias passes and later code sees only the name MelFrontend
  // knows.
  if (k.normalize == "whisper_logmel") k.normalize = "per_utterance";
  const std::string& norm = k.normalize;
  // MelFrontend takes an unknown name as per feature, so a misspelt one would be scaled wrongly
  // without a word if it got past here.
  if (norm == "none" || norm == "global" || norm == "per_utterance" || norm == "per_feature")
    return TRANSCRIBE_STATUS_OK;
  return gguf::refuse("%s: unsupported stt.frontend.normalize \"%s\" (none, global, per_utterance, per_feature or "
                      "whisper_logmel)",
                      who, norm.c_str());
}

}  // namespace transcribe
