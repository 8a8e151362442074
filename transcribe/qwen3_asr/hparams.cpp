// The stt.qwen3_asr.* keys, the front end's through MelKeys, and their checks.

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "qwen3_asr/model.hpp"

namespace transcribe::qwen3_asr {

namespace {

constexpr const char* kWho = "qwen3_asr";

using gguf::refuse;

}  // namespace

// Hands the keys to one reader that keeps its own status, so the reads need no check after each
// line. The tests that follow run on complete values, and their order matters where one divides by
// a value an earlier one has bounded. They reject settings the graphs and the mel front end are
// not built for, so a bad file stops here and not in the middle of a run.
transcribe_status read_hparams(const gguf_context* ctx, audio_lm::HParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model);
  r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins);
  r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden);
  r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim);
  r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions);
  r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window);
  r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer);
  r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize);
  r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
  causal_lm::read_decoder_sizes(r, "stt.qwen3_asr.decoder.", hp);
  r.str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act);
  r.eps("stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w);
  // Optional, with true as the value for a file that lacks the key; the test further down accepts
  // only true. The tied-embedding flag is read the same way.
  r.opt_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.dec_rope_mrope_interleaved);
  r.u32("stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
  r.opt_bool("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
  r.u32("stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size);
  r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id);
  r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id);
  r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
  read_mel_keys(r, hp.frontend, {.window_keys = true});
  // This one test stands for the reads above. Nothing before it may use a value from hp, since a
  // failed read leaves its field without the file's number.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;

  // Must stay ahead of the division below: a head count of zero would make the remainder
  // undefined.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.enc_num_mel_bins <= 0 || hp.enc_downsample_hidden <= 0 || hp.enc_output_dim <= 0)
    return refuse("qwen3_asr: encoder hparams must be positive");
  // Each head takes an equal slice of a row, so d_model must split evenly: 1024 over 16 heads
  // gives 64 values each, while 1000 over 16 leaves 8 and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (transcribe_status st = causal_lm::check_decoder_sizes(kWho, hp); st != TRANSCRIBE_STATUS_OK) return st;
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // Two names for one function, x · sigmoid(x), so either spelling suits the same decoder graph.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return refuse("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return refuse("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.frontend.frontend_type != "mel")
    return refuse("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend.frontend_type.c_str());
  if (transcribe_status st = check_mel_normalize(kWho, hp.frontend); st != TRANSCRIBE_STATUS_OK) return st;
  if (!hp.dec_tie_word_embeddings)
    return refuse("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  // Summed in 64 bits, because three large 32-bit values from a file could overflow before the
  // comparison.
  const int64_t sections = static_cast<int64_t>(hp.dec_rope_mrope_section_t) + hp.dec_rope_mrope_section_h +
                           hp.dec_rope_mrope_section_w;
  // Rotary embedding turns a head's values in pairs, so there are head_dim/2 angles to share among
  // the three sections. With a head_dim of 128, sections of 24, 20 and 20 add up to 64 and pass;
  // 16, 24 and 20 give 60 and are refused.
  if (sections != hp.dec_head_dim / 2)
    return refuse("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
                  static_cast<int>(sections), hp.dec_head_dim / 2);
  if (!hp.dec_rope_mrope_interleaved)
    return refuse("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved MRoPE layout");
  // Encoder rows take the place of token embeddings in the prompt, so a row must be as wide as the
  // decoder's hidden state.
  if (hp.enc_output_dim != hp.dec_hidden)
    return refuse("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                  hp.enc_output_dim, hp.dec_hidden);
  // The front end and the encoder's convolutions would overrun or abort on these.
  if (hp.frontend.num_mels <= 0 || hp.frontend.sample_rate <= 0 || hp.frontend.n_fft <= 0 ||
      hp.frontend.win_length <= 0 || hp.frontend.hop_length <= 0)
    return refuse("qwen3_asr: frontend dimensions must be positive");
  // The window is laid inside one FFT frame, so it may be shorter than n_fft or equal to it, but
  // not longer.
  if (hp.frontend.win_length > hp.frontend.n_fft)
    return refuse("qwen3_asr: frontend win_length (%d) > n_fft (%d)", hp.frontend.win_length, hp.frontend.n_fft);
  // Written as a negated "less than" so that a NaN on either side is refused too; f_min >= f_max
  // would be false for NaN and let it through.
  if (!(hp.frontend.f_min < hp.frontend.f_max))
    return refuse("qwen3_asr: frontend mel band invalid: f_min=%f f_max=%f", hp.frontend.f_min, hp.frontend.f_max);
  // The features go to the encoder's mel input with the front end's bin count, so the two keys
  // must agree.
  if (hp.frontend.num_mels != hp.enc_num_mel_bins)
    return refuse("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                  hp.enc_num_mel_bins);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::qwen3_asr
