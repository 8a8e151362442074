// The stt.cohere.* and stt.frontend.* keys and their checks.

#include "cohere/model.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"

namespace transcribe::cohere {

namespace {

constexpr const char* kWho = "cohere";

using gguf::refuse;

bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

transcribe_status read_frontend(const gguf_context* ctx, const char* who, FrontendParams& fe) {
  gguf::HparamReader r{ctx, who};
  r.str("stt.frontend.type", fe.type);
  r.u32("stt.frontend.num_mels", fe.num_mels);
  r.u32("stt.frontend.sample_rate", fe.sample_rate);
  r.u32("stt.frontend.n_fft", fe.n_fft);
  r.u32("stt.frontend.win_length", fe.win_length);
  r.u32("stt.frontend.hop_length", fe.hop_length);
  r.str("stt.frontend.window", fe.window);
  r.str("stt.frontend.normalize", fe.normalize);
  r.f32("stt.frontend.dither", fe.dither);
  r.f32("stt.frontend.pre_emphasis", fe.pre_emphasis);
  r.f32("stt.frontend.f_min", fe.f_min);
  r.f32("stt.frontend.f_max", fe.f_max);
  if (r.st == TRANSCRIBE_STATUS_OK) r.st = gguf::optional_str(ctx, "stt.frontend.pad_mode", who, "reflect", fe.pad_mode);
  return r.st;
}

transcribe_status check_frontend(const FrontendParams& fe, const char* who, bool cohere_wording) {
  if (fe.num_mels <= 0 || fe.sample_rate <= 0 || fe.n_fft <= 0 || fe.win_length <= 0 || fe.hop_length <= 0)
    return refuse("%s: frontend dimensions must be positive", who);
  if (fe.win_length > fe.n_fft) return refuse("%s: frontend win_length (%d) > n_fft (%d)", who, fe.win_length, fe.n_fft);
  if (!(fe.f_min >= 0.0f && fe.f_min < fe.f_max))
    return refuse("%s: frontend mel band invalid: f_min=%f f_max=%f", who, fe.f_min, fe.f_max);
  if (fe.type != "mel") return refuse("%s: unsupported frontend type \"%s\" (only \"mel\")", who, fe.type.c_str());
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

transcribe_status read_hparams(const gguf_context* ctx, CohereHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  r.u32("stt.cohere.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.cohere.encoder.d_model", hp.enc_d_model);
  r.u32("stt.cohere.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.cohere.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.cohere.encoder.conv_kernel", hp.enc_conv_kernel);
  r.u32("stt.cohere.encoder.subsampling_factor", hp.enc_subsampling_factor);
  r.u32("stt.cohere.encoder.subsampling_channels", hp.enc_subsampling_channels);
  r.u32("stt.cohere.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len);
  r.opt_bool("stt.cohere.encoder.use_bias", true, hp.enc_use_bias);
  r.u32("stt.cohere.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.cohere.decoder.hidden_size", hp.dec_hidden_size);
  r.u32("stt.cohere.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.cohere.decoder.inner_size", hp.dec_inner_size);
  r.u32("stt.cohere.decoder.max_seq_len", hp.dec_max_seq_len);
  r.str("stt.cohere.decoder.activation", hp.dec_activation);
  r.u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id);
  r.opt_bool("stt.cohere.head.log_softmax", true, hp.log_softmax);
  r.opt_bool("stt.cohere.head.tied_weights", true, hp.tied_weights);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  if (transcribe_status st = read_frontend(ctx, kWho, hp.fe); st != TRANSCRIBE_STATUS_OK) return st;

  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 ||
      hp.enc_conv_kernel <= 0 || hp.enc_subsampling_factor <= 0 || hp.enc_subsampling_channels <= 0)
    return refuse("cohere: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_inner_size <= 0 ||
      hp.dec_max_seq_len <= 0)
    return refuse("cohere: decoder hparams must be positive");
  if (hp.dec_hidden_size % hp.dec_n_heads != 0)
    return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden_size, hp.dec_n_heads);
  if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                  hp.dec_activation.c_str());
  return check_frontend(hp.fe, kWho, true);
}

int64_t compute_max_audio_ms(int32_t pos_emb_max_len, int32_t factor, int32_t hop, int32_t sample_rate) {
  if (pos_emb_max_len <= 0 || factor <= 0 || hop <= 0 || sample_rate <= 0) return 0;
  return static_cast<int64_t>(pos_emb_max_len) * factor * hop * 1000 / sample_rate;
}

int32_t encoder_frames(int32_t n_mel_frames, int32_t factor) {
  if (n_mel_frames < 1 || factor < 1) return 0;
  if (factor == 1) return n_mel_frames;
  if ((factor & (factor - 1)) == 0) {
    int32_t shift = 0;
    while ((1 << shift) < factor) ++shift;
    return ((n_mel_frames - 1) >> shift) + 1;
  }
  return n_mel_frames / factor;
}

}  // namespace transcribe::cohere
