// The stt.voxtral_realtime.* keys, the front end's through MelKeys, and their checks.
#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Reads the model's hyperparameters from GGUF metadata and rejects combinations that the graph
// builders cannot handle. The reader collects its status while the keys are read, and check() runs
// only if that status is still good. Later code relies on these checks for its reshapes and
// divisions instead of repeating them.
constexpr const char* kWho = "voxtral_realtime";

using gguf::refuse;

// Two names for the same function, both accepted for the encoder and the decoder, whose
// feed-forward gate is fixed to it in code.
bool silu(const std::string& a) { return a == "silu" || a == "swish"; }

transcribe_status check(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0 || hp.enc_num_mel_bins <= 0 || hp.enc_window < 1)
    return refuse("voxtral_realtime: encoder hparams must be positive");
  // encoder_layer reshapes queries, keys and values with the same head count, which leaves no
  // place for grouped key/value heads.
  if (hp.enc_n_heads != hp.enc_n_kv_heads) return refuse("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // project() reshapes ds stacked rows into one of proj_input_dim values. A width of 1280 and a
  // factor of 4 require exactly 5120. The product is formed in 64 bits so that large header values
  // cannot wrap around and match by accident.
  if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample)
    return refuse("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj_input_dim,
                  hp.enc_d_model * hp.proj_downsample);
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0)
    return refuse("voxtral_realtime: decoder hparams must be positive");
  // Query heads are split evenly over the key/value heads: 32 over 8 gives groups of 4, while 32
  // over 6 is refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // The decoder graphs compute logits with the token embedding itself and have no separate output
  // matrix to use.
  if (!hp.tie_word_embeddings) return refuse("voxtral_realtime: decoder expects tied lm_head");
  if (!silu(hp.dec_activation))
    return refuse("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_activation.c_str());
  if (!silu(hp.enc_activation))
    return refuse("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_activation.c_str());
  if (hp.proj_activation != "gelu")
    return refuse("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_activation.c_str());
  if (hp.time_dim != hp.dec_hidden)
    return refuse("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_dim, hp.dec_hidden);
  // Only the mel front end is supported, and its own keys are checked at the end of this function.
  if (hp.frontend_type != "mel")
    return refuse("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // The runs divide by these and size their windows with them.
  if (hp.proj_downsample < 1 || hp.frames_per_token < 1 || hp.dec_window < 1)
    return refuse("voxtral_realtime: downsample_factor (%d), audio_length_per_tok (%d) and decoder sliding_window "
                  "(%d) must be at least 1",
                  hp.proj_downsample, hp.frames_per_token, hp.dec_window);
  // The delay tokens lead every prompt: they take decoder positions.
  if (hp.default_delay >= hp.dec_max_positions)
    return refuse("voxtral_realtime: stt.voxtral_realtime.time.default_num_delay_tokens (%d) does not fit the %d "
                  "decoder positions",
                  hp.default_delay, hp.dec_max_positions);
  // The front end must fit the mel bin count the encoder expects, as that number is the first
  // dimension of the encoder's mel input. This comes last, once the bin count is known to be
  // positive.
  return check_mel_keys(kWho, hp, hp.enc_num_mel_bins);
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, kWho);
  causal_lm::read_encoder_sizes(r, "stt.voxtral_realtime.encoder.", hp);
  r.f32("stt.voxtral_realtime.encoder.rope_theta", hp.enc_rope_theta);
  r.eps("stt.voxtral_realtime.encoder.rms_norm_eps", hp.enc_rms_eps);
  r.str("stt.voxtral_realtime.encoder.hidden_act", hp.enc_activation);
  r.u32("stt.voxtral_realtime.projector.downsample_factor", hp.proj_downsample);
  r.u32("stt.voxtral_realtime.projector.input_dim", hp.proj_input_dim);
  r.str("stt.voxtral_realtime.projector.hidden_act", hp.proj_activation);
  r.u32("stt.voxtral_realtime.projector.audio_length_per_tok", hp.frames_per_token);
  causal_lm::read_decoder_sizes(r, "stt.voxtral_realtime.decoder.", hp);
  r.str("stt.voxtral_realtime.decoder.hidden_act", hp.dec_activation);
  r.eps("stt.voxtral_realtime.decoder.rms_norm_eps", hp.dec_rms_eps);
  r.f32("stt.voxtral_realtime.decoder.rope_theta", hp.dec_rope_theta);
  r.u32("stt.voxtral_realtime.decoder.sliding_window", hp.dec_window);
  r.u32("stt.voxtral_realtime.decoder.max_position_embeddings", hp.dec_max_positions);
  // An optional key: a file without it counts as tied and passes the later check.
  r.opt_bool("stt.voxtral_realtime.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.voxtral_realtime.decoder.vocab_size", hp.dec_vocab_size);
  r.u32("stt.voxtral_realtime.time.default_num_delay_tokens", hp.default_delay);
  r.f32("stt.voxtral_realtime.time.embed_theta", hp.time_theta);
  r.u32("stt.voxtral_realtime.time.embed_dim", hp.time_dim);
  r.u32("stt.voxtral_realtime.time.ada_hidden", hp.ada_hidden);
  // This lookup bypasses the reader, so it has its own error path and is skipped once a read has
  // failed.
  if (r.st == TRANSCRIBE_STATUS_OK) {
    uint32_t pad = 32;
    // A result of 2 is handled as a wrong type and ends the load. Otherwise pad_id takes what pad
    // holds, which starts out as 32.
    if (gguf::find_u32(ctx, "stt.voxtral_realtime.streaming_pad_token_id", pad) == 2) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: streaming_pad_token_id wrong type");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    hp.pad_id = static_cast<int32_t>(pad);
  }
  read_mel_keys(r, hp, {}, &hp.global_log_mel_max);
  // Stops before check(), which would otherwise judge fields that were never filled and report a
  // misleading reason.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  return check(hp);
}

}  // namespace transcribe::voxtral_realtime
