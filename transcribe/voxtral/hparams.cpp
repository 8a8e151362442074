// The stt.voxtral.* keys, the front end's through MelKeys, and their checks.

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "voxtral/model.hpp"

namespace transcribe::voxtral {

namespace {

constexpr const char* kWho = "voxtral";

using gguf::refuse;

}  // namespace

// Reads all keys first and then checks them. The positivity checks come before the remainders and
// divisions that rely on them. On a refusal hp is left filled with the values read so far, so it
// must not be used.
transcribe_status read_hparams(const gguf_context* ctx, VoxtralHParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, kWho);
  causal_lm::read_encoder_sizes(r, "stt.voxtral.encoder.", hp);
  r.str("stt.voxtral.encoder.activation", hp.enc_activation);
  r.u32("stt.voxtral.projector.downsample_factor", hp.proj_downsample);
  r.u32("stt.voxtral.projector.input_dim", hp.proj_input_dim);
  r.str("stt.voxtral.projector.hidden_act", hp.proj_activation);
  causal_lm::read_decoder_keys(r, "stt.voxtral.decoder.", false, hp);
  r.u32("stt.voxtral.audio_token_id", hp.audio_token_id);
  read_mel_keys(r, hp);
  read_mel_window_keys(r, hp);
  // The reader carries its status in r.st, so one test covers all the reads above.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;

  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.enc_num_mel_bins <= 0 || hp.enc_max_source_positions <= 0)
    return refuse("voxtral: encoder hparams must be positive");
  // The attention reshapes d_model into n_heads equal parts, so there may be no remainder.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  // The head width has a field of its own and must agree with the derived one: 1280 / 20 = 64.
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return refuse("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                  hp.enc_d_model / hp.enc_n_heads);
  if (hp.proj_downsample <= 0 || hp.proj_input_dim <= 0) return refuse("voxtral: projector hparams must be positive");
  // The projector takes whole groups of frame vectors, for instance 1280 * 4 = 5120. The product
  // is formed in 64 bits so that large values cannot wrap into a match.
  if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample)
    return refuse("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj_input_dim,
                  hp.enc_d_model * hp.proj_downsample);
  // All positions must fall into complete groups: 1500 / 4 = 375 leaves none over.
  if (hp.enc_max_source_positions % hp.proj_downsample != 0)
    return refuse("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.enc_max_source_positions,
                  hp.proj_downsample);
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0)
    return refuse("voxtral: decoder hparams must be positive");
  // Each key/value head serves a whole number of query heads, for instance 32 / 8 = 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // The two names mean the same function.
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_activation.c_str());
  // The batched encoder graph applies GELU whatever this string says, so another name has to be
  // refused here.
  if (hp.enc_activation != "gelu")
    return refuse("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.proj_activation != "gelu")
    return refuse("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_activation.c_str());
  if (hp.frontend_type != "mel") return refuse("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // The front end would overrun its buffers, and the encoder would read other widths, on these.
  return check_mel_keys(kWho, hp, hp.enc_num_mel_bins);
}

// Longest audio whose tokens fit the context once 464 positions are set aside. With P = 131072,
// 30000 ms per window and 375 tokens per window, this is 130608 * 30000 / 375 = 10448640 ms.
// Multiplying before dividing keeps the precision.
uint64_t compute_max_audio_ms(const VoxtralHParams& hp) {
  const int64_t P = hp.dec_max_position_embeddings, T = hp.enc_max_source_positions, d = hp.proj_downsample,
                F = hp.nb_max_frames, H = hp.hop_length, R = hp.sample_rate;
  // Returns 0 when no limit can be derived. P >= 465 keeps the unsigned subtraction from wrapping,
  // and d <= T keeps T / d from being 0.
  if (T <= 0 || d <= 0 || F <= 0 || H <= 0 || R <= 0 || d > T || P < 465) return 0;
  return (static_cast<uint64_t>(P - 464) * static_cast<uint64_t>(F * H * 1000 / R)) / static_cast<uint64_t>(T / d);
}

}  // namespace transcribe::voxtral
