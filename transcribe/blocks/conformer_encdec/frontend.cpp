// The front-end keys these families share, their checks and the encoder's sizes.

#include "blocks/conformer_encdec/model.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"

namespace transcribe::conformer_encdec {

namespace {

using gguf::refuse;

// Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, but 400 & 399
// is 384. Zero would pass that test, hence the sign check.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// The centring and mel-norm keys are marked unread for these families; a failure collects in the
// reader's status, which is returned.
transcribe_status read_frontend(const gguf_context* ctx, const char* who, FrontendParams& fe) {
  gguf::HparamReader r{ctx, who};
  MelKeyRules mel;
  mel.center = mel.mel_norm = MelKey::unread;
  read_mel_keys(r, fe, mel);
  return r.st;
}

// Stops at the first failing check. `cohere_wording` changes only the text of some messages, not
// what is accepted.
transcribe_status check_frontend(const FrontendParams& fe, const char* who, bool cohere_wording) {
  if (fe.num_mels <= 0 || fe.sample_rate <= 0 || fe.n_fft <= 0 || fe.win_length <= 0 || fe.hop_length <= 0)
    return refuse("%s: frontend dimensions must be positive", who);
  if (fe.win_length > fe.n_fft) return refuse("%s: frontend win_length (%d) > n_fft (%d)", who, fe.win_length, fe.n_fft);
  // Phrased as a negated condition so that a NaN bound is refused too.
  if (!(fe.f_min >= 0.0f && fe.f_min < fe.f_max))
    return refuse("%s: frontend mel band invalid: f_min=%f f_max=%f", who, fe.f_min, fe.f_max);
  if (fe.frontend_type != "mel")
    return refuse("%s: unsupported frontend type \"%s\" (only \"mel\")", who, fe.frontend_type.c_str());
  if (fe.window != "hann")
    return refuse(cohere_wording ? "%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)"
                                 : "%s: unsupported frontend window \"%s\" (only \"hann\")",
                  who, fe.window.c_str());
  if (fe.normalize != "per_feature")
    return refuse(cohere_wording ? "%s: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"
                                 : "%s: unsupported frontend normalize \"%s\"",
                  who, fe.normalize.c_str());
  if (!power_of_two(fe.n_fft)) return refuse("%s: frontend n_fft (%d) must be a power of 2", who, fe.n_fft);
  if (fe.pad_mode != "reflect" && fe.pad_mode != "constant")
    return refuse(cohere_wording
                      ? "%s: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)"
                      : "%s: unsupported frontend pad_mode \"%s\"",
                  who, fe.pad_mode.c_str());
  return TRANSCRIBE_STATUS_OK;
}

int64_t compute_max_audio_ms(int32_t pos_emb_max_len, int32_t factor, int32_t hop, int32_t sample_rate) {
  if (pos_emb_max_len <= 0 || factor <= 0 || hop <= 0 || sample_rate <= 0) return 0;
  // Widening comes first because the product outgrows 32 bits: 5000 positions * 8 * 160 * 1000 is
  // 6.4 billion, which at 16000 Hz gives 400000 ms. A result of 0 means some input was not
  // positive.
  return static_cast<int64_t>(pos_emb_max_len) * factor * hop * 1000 / sample_rate;
}

int32_t encoder_frames(int32_t n_mel_frames, int32_t factor) {
  if (n_mel_frames < 1 || factor < 1) return 0;
  if (factor == 1) return n_mel_frames;
  // A power of two rounds up, which equals halving with rounding up at each stage: 100 frames at
  // factor 8 go 50, 25, 13, and (99 >> 3) + 1 is 13.
  if ((factor & (factor - 1)) == 0) {
    int32_t shift = 0;
    while ((1 << shift) < factor) ++shift;
    return ((n_mel_frames - 1) >> shift) + 1;
  }
  // Other factors round down: 100 frames at factor 6 give 16.
  return n_mel_frames / factor;
}

}  // namespace transcribe::conformer_encdec
