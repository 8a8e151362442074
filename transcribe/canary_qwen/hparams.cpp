// The stt.canary_qwen.* keys, the front end's through MelKeys, and their checks.

#include "blocks/conformer_keys.hpp"
#include "blocks/lm_family.hpp"
#include "canary_qwen/model.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"

namespace transcribe::canary_qwen {

namespace {

constexpr const char* kWho = "canary_qwen";

using gguf::refuse;

}  // namespace

// Reads every key first, then checks how the values relate. The reader keeps its status in r.st,
// which is tested between groups; on failure `hp` may be partly filled and must not be used.
transcribe_status read_hparams(const gguf_context* ctx, CanaryQwenHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  conformer::read_encoder_sizes(r, "stt.canary_qwen.encoder.", hp);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  uint32_t width = 0;
  // A missing or unreadable width becomes 0, which is replaced by the decoder width once that is
  // known. An absent key with a hidden size of 2048 thus ends as 2048 and passes the equality
  // check below.
  hp.perception_output_dim = gguf::find_u32(ctx, "stt.canary_qwen.perception.output_dim", width) == 1
                                 ? static_cast<int32_t>(width)
                                 : 0;
  // There is no usable default: an absent key is refused here and a negative id further down. The
  // upper bound is checked in load_into against the vocabulary.
  hp.audio_locator_id = -1;
  if (gguf::find_int(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != 1)
    return refuse("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kWho);
  causal_lm::read_decoder_sizes(r, "stt.canary_qwen.decoder.", hp);
  r.u32("stt.canary_qwen.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
  r.u32("stt.canary_qwen.decoder.vocab_size", hp.dec_vocab_size);
  r.eps("stt.canary_qwen.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.canary_qwen.decoder.rope_theta", hp.dec_rope_theta);
  // Skipped after an earlier failure so that the first error status is not overwritten.
  if (r.st == TRANSCRIBE_STATUS_OK)
    r.st = gguf::optional_bool(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", kWho, true,
                               hp.dec_tie_word_embeddings);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  if (hp.perception_output_dim == 0) hp.perception_output_dim = hp.dec_hidden;
  MelKeyRules mel;
  // Keys marked unread are not taken from the file; the window, for one, is set by build_frontend.
  // Only pad_mode is made mandatory here.
  mel.type = mel.window = mel.dither = MelKey::unread;
  mel.pad_mode = MelKey::required;
  mel.center = mel.mel_norm = MelKey::unread;
  read_mel_keys(r, hp.frontend, mel);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  // Counts and widths are divisors and extents below and in the graphs.
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_intermediate <= 0 || hp.dec_n_heads <= 0 ||
      hp.dec_n_kv_heads <= 0 || hp.dec_head_dim <= 0 || hp.dec_vocab_size <= 0 || hp.enc_n_layers < 0 ||
      hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.enc_conv_kernel <= 0 ||
      hp.enc_subsampling_channels <= 0)
    return refuse("%s: encoder and decoder widths and counts must be positive", kWho);
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("%s: enc.d_model (%d) must be divisible by enc.n_heads (%d)", kWho, hp.enc_d_model, hp.enc_n_heads);
  // An odd kernel has a middle sample: size 9 reaches 4 frames to each side, while an even one
  // cannot be centred.
  if (hp.enc_conv_kernel % 2 == 0)
    return refuse("%s: enc.conv_kernel (%d) must be odd", kWho, hp.enc_conv_kernel);
  // Each key/value head serves an equal group of query heads, such as 16 over 8 giving groups of
  // 2.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kWho, hp.dec_n_heads,
                  hp.dec_n_kv_heads);
  // Widened to 64 bits before multiplying, so large values from a file cannot wrap into a match.
  // For example, 16 heads of 128 require a hidden size of 2048.
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
    return refuse("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kWho, hp.dec_n_heads, hp.dec_head_dim,
                  hp.dec_hidden);
  if (hp.perception_output_dim != hp.dec_hidden)
    return refuse("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                  kWho, hp.perception_output_dim, hp.dec_hidden);
  if (hp.audio_locator_id < 0) return refuse("%s: audio_locator_id must be >= 0", kWho);
  if (hp.enc_subsampling_factor != 8 || hp.frontend.num_mels != 128)
    return refuse("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kWho,
                  hp.enc_subsampling_factor, hp.frontend.num_mels);
  if (hp.frontend.sample_rate <= 0 || hp.frontend.n_fft <= 0 || hp.frontend.win_length <= 0 ||
      hp.frontend.hop_length <= 0)
    return refuse("%s: frontend dimensions must be positive", kWho);
  if (hp.frontend.win_length > hp.frontend.n_fft)
    return refuse("%s: frontend win_length (%d) > n_fft (%d)", kWho, hp.frontend.win_length, hp.frontend.n_fft);
  // Written as a negation so that a NaN bound is refused too; a plain f_min >= f_max would let it
  // through.
  if (!(hp.frontend.f_min < hp.frontend.f_max))
    return refuse("%s: frontend mel band invalid: f_min=%f f_max=%f", kWho, hp.frontend.f_min, hp.frontend.f_max);
  return TRANSCRIBE_STATUS_OK;
}

// Holds back 288 decoder positions and turns the rest into time. With factor 8, hop 160 and 16000
// Hz, 2336 positions leave 2048, or 163840 ms. Fewer than 289 would leave nothing, or a negative
// count that the unsigned cast makes huge, so the result is 0. Dividing last keeps the fraction
// from being lost early.
uint64_t compute_max_audio_ms(const CanaryQwenHParams& hp) {
  if (hp.dec_max_position_embeddings < 289 || hp.enc_subsampling_factor < 1 || hp.frontend.hop_length < 1 ||
      hp.frontend.sample_rate < 1)
    return 0;
  return static_cast<uint64_t>(hp.enc_subsampling_factor) * static_cast<uint64_t>(hp.frontend.hop_length) *
         static_cast<uint64_t>(hp.dec_max_position_embeddings - 288) * 1000ull /
         static_cast<uint64_t>(hp.frontend.sample_rate);
}

}  // namespace transcribe::canary_qwen
