// The stt.cohere.* keys and their checks.

#include "blocks/conformer_keys.hpp"
#include "cohere/model.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"

namespace transcribe::cohere {

namespace {

constexpr const char* kWho = "cohere";

using gguf::refuse;

}  // namespace

// Fills hp from the file's keys, then checks the values together. The vocabulary size and the
// begin and end ids are not read here: load_into takes them from the tokenizer afterwards. On
// failure hp may be partly filled.
transcribe_status read_hparams(const gguf_context* ctx, CohereHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  conformer::read_encoder_sizes(r, "stt.cohere.encoder.", hp);
  r.opt_bool("stt.cohere.encoder.use_bias", true, hp.enc_use_bias);
  r.opt_bool("stt.cohere.encoder.xscaling", false, hp.enc_xscaling);
  r.u32("stt.cohere.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.cohere.decoder.hidden_size", hp.dec_hidden_size);
  r.u32("stt.cohere.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.cohere.decoder.inner_size", hp.dec_inner_size);
  r.u32("stt.cohere.decoder.max_seq_len", hp.dec_max_seq_len);
  r.str("stt.cohere.decoder.activation", hp.dec_activation);
  r.u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id);
  r.opt_bool("stt.cohere.head.log_softmax", true, hp.log_softmax);
  r.opt_bool("stt.cohere.head.tied_weights", true, hp.tied_weights);
  // The reader keeps its status in r.st, so the keys above are read in a row and tested once,
  // before any value is used.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  if (transcribe_status st = read_frontend(ctx, kWho, hp.fe); st != TRANSCRIBE_STATUS_OK) return st;

  // Zero has to be refused before the remainders below, which divide by the head counts.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 ||
      hp.enc_conv_kernel <= 0 || hp.enc_subsampling_factor <= 0 || hp.enc_subsampling_channels <= 0)
    return refuse("cohere: encoder hparams must be positive");
  // The width is shared out evenly among the heads: 1280 over 8 heads gives 160 each, while 1280
  // over 6 is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_inner_size <= 0 ||
      hp.dec_max_seq_len <= 0)
    return refuse("cohere: decoder hparams must be positive");
  if (hp.dec_hidden_size % hp.dec_n_heads != 0)
    return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden_size, hp.dec_n_heads);
  // silu and swish name the same function. load_into only asks whether the name is "relu", so an
  // unknown name that got past here would silently run as silu.
  if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                  hp.dec_activation.c_str());
  return check_frontend(hp.fe, kWho, true);
}

}  // namespace transcribe::cohere
