// The stt.moss.* keys, the front end's through MelKeys, and their checks.

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "moss/model.hpp"

namespace transcribe::moss {

namespace {

constexpr const char* kWho = "moss";

using gguf::refuse;

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, MossHParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, kWho);
  causal_lm::read_encoder_sizes(r, "stt.moss.encoder.", hp);
  r.str("stt.moss.encoder.activation", hp.enc_activation);
  r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim);
  r.u32("stt.moss.audio_merge_size", hp.audio_merge_size);
  causal_lm::read_decoder_keys(r, "stt.moss.decoder.", true, hp);
  r.u32("stt.moss.audio_token_id", hp.audio_token_id);
  r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second);
  r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds);
  r.opt_bool("stt.moss.enable_time_marker", true, hp.enable_time_marker);
  r.ids("stt.moss.prompt_prefix_tokens", hp.prompt_prefix);
  r.ids("stt.moss.prompt_suffix_tokens", hp.prompt_suffix);
  r.ids("stt.moss.digit_tokens", hp.digit_ids);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  if (hp.digit_ids.size() != 10)
    return refuse("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_ids.size());
  // The time markers divide the encoder's frames by this rate and multiply the marker spacing by it.
  const float rate = hp.audio_tokens_per_second;
  if (!(rate >= 1e-3f && rate <= 1e6f))
    return refuse("moss: stt.moss.audio_tokens_per_second %g is not a rate of audio tokens a second (1e-3 to 1e6)",
                  static_cast<double>(rate));
  read_mel_keys(r, hp);
  read_mel_window_keys(r, hp);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;

  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.enc_num_mel_bins <= 0)
    return refuse("moss: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_activation != "gelu")
    return refuse("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  // The merged rows are merge encoder frames side by side: their width is the encoder's.
  if (hp.audio_merge_size < 1 ||
      static_cast<int64_t>(hp.adaptor_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.audio_merge_size)
    return refuse("moss: adaptor_input_dim (%d) != enc_d_model (%d) * merge (%d): the adaptor takes merge encoder "
                  "frames side by side, so stt.moss.adaptor.input_dim must be the encoder width times "
                  "stt.moss.audio_merge_size",
                  hp.adaptor_input_dim, hp.enc_d_model, hp.audio_merge_size);
  if (hp.dec_hidden <= 0 || hp.dec_n_layers <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0)
    return refuse("moss: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_activation.c_str());
  if (hp.frontend_type != "mel") return refuse("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (!hp.tie_word_embeddings)
    return refuse("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // Whisper's log-mel by either of its names; any other name would silently normalise per band.
  if (transcribe_status st = check_mel_normalize(kWho, hp); st != TRANSCRIBE_STATUS_OK) return st;
  // The front end would overrun its buffers, and the encoder would read other widths, on these.
  return check_mel_keys(kWho, hp, hp.enc_num_mel_bins);
}

}  // namespace transcribe::moss
