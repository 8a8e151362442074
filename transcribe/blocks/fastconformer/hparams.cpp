/*
 * Holds what FastConformer models share besides their weights: capability defaults, the bin count
 * after subsampling and the checks on front-end keys.
 */
#include "blocks/fastconformer/hparams.hpp"

#include "core/gguf_read.hpp"
#include "core/model.hpp"

namespace transcribe::fastconformer {

// Overwrites the capability fields, so a loader with values of its own must set them afterwards;
// the feature bits are only added to.
void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  model.capabilities.translate = false;
  model.features |= 8u;
}

// Three halvings, whose rounding depends on the padding of the style. For 80 bins the
// chunked_limited style gives 41, 21, 11; the others give 39, 19, 9 and then 10.
int32_t subsampled_bins(const HParams& hp) {
  const int32_t M = hp.num_mels;
  if (hp.att_context_style == AttContextStyle::chunked_limited) return ((M / 2 + 1) / 2 + 1) / 2 + 1;
  return ((M - 1) / 2 / 2) / 2 + 1;
}

transcribe_status check_frontend(const MelKeys& fe, const char* who, bool band_and_window) {
  using gguf::refuse;
  if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
    return refuse("%s: frontend dimensions must be positive", who);
  if (fe.win_length > fe.n_fft) return refuse("%s: frontend win_length (%d) > n_fft (%d)", who, fe.win_length, fe.n_fft);
  // Written as a negated condition so that NaN limits are refused too; the dither test does the
  // same.
  if (band_and_window && !(fe.f_min >= 0.0f && fe.f_min < fe.f_max))
    return refuse("%s: frontend mel band invalid: f_min=%f f_max=%f", who, static_cast<double>(fe.f_min),
                  static_cast<double>(fe.f_max));
  if (!(fe.dither >= 0.0f))
    return refuse("%s: frontend dither must be >= 0 (got %f)", who, static_cast<double>(fe.dither));
  if (band_and_window && fe.frontend_type != "mel")
    return refuse("%s: unsupported frontend type \"%s\" (only \"mel\")", who, fe.frontend_type.c_str());
  if (band_and_window && fe.window != "hann")
    return refuse("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", who, fe.window.c_str());
  if (fe.normalize != "per_feature" && fe.normalize != "none")
    return refuse("%s: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                  who, fe.normalize.c_str());
  // A power of two has a single bit set: 512 & 511 is 0, while 400 & 399 is 384. Zero would pass,
  // so the positivity test must come first.
  if ((fe.n_fft & (fe.n_fft - 1)) != 0)
    return refuse("%s: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", who, fe.n_fft);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::fastconformer
