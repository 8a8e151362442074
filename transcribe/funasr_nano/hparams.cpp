// The stt.funasr_nano.* keys, the front end's through MelKeys, and their checks.

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

namespace {

// Turns the metadata of a GGUF file into a FunAsrNanoHParams and refuses values that the front end
// or the graphs can't work with. read_hparams reads its keys through one reader, looks at the
// reader's status once, then checks ranges, divisibility and the widths that must agree where one
// stage feeds the next. compute_max_audio_ms derives a length limit from the same struct and tests
// its divisor itself, so it doesn't depend on read_hparams having passed. set_capability_defaults
// uses no hparams and can run before both.
constexpr const char* kWho = "funasr_nano";

using gguf::refuse;

}  // namespace

// Fields are written while the keys are read, so after a failure hp can be partly filled;
// load_into stops at a status other than OK and doesn't use it.
transcribe_status read_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, kWho);
  r.sizes("stt.funasr_nano.encoder.", {{"n_blocks", &hp.enc_n_blocks}, {"tp_blocks", &hp.enc_tp_blocks},
                                       {"d_model", &hp.enc_d_model}, {"d_input", &hp.enc_d_input},
                                       {"n_heads", &hp.enc_n_heads}, {"d_ff", &hp.enc_d_ff},
                                       {"kernel_size", &hp.enc_kernel_size}, {"sanm_shift", &hp.enc_sanm_shift}});
  r.str("stt.funasr_nano.encoder.attention_type", hp.enc_attention_type);
  r.opt_bool("stt.funasr_nano.encoder.normalize_before", true, hp.enc_normalize_before);
  r.sizes("stt.funasr_nano.adaptor.", {{"n_blocks", &hp.adaptor_n_blocks}, {"encoder_dim", &hp.adaptor_encoder_dim},
                                       {"llm_dim", &hp.adaptor_llm_dim}, {"pre_ffn_dim", &hp.adaptor_pre_ffn_dim},
                                       {"block_ffn_dim", &hp.adaptor_block_ffn_dim}, {"n_heads", &hp.adaptor_n_heads},
                                       {"d_head", &hp.adaptor_d_head}});
  r.eps("stt.funasr_nano.adaptor.layer_norm_eps", hp.adaptor_layer_norm_eps);
  r.str("stt.funasr_nano.adaptor.activation", hp.adaptor_activation);
  r.u32("stt.funasr_nano.adaptor.downsample_rate", hp.adaptor_downsample_rate);
  r.opt_bool("stt.funasr_nano.adaptor.use_low_frame_rate", true, hp.adaptor_use_low_frame_rate);
  causal_lm::read_decoder_sizes(r, "stt.funasr_nano.decoder.", hp);
  r.u32("stt.funasr_nano.decoder.vocab_size", hp.dec_vocab_size);
  r.u32("stt.funasr_nano.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
  r.eps("stt.funasr_nano.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.funasr_nano.decoder.rope_theta", hp.dec_rope_theta);
  r.opt_bool("stt.funasr_nano.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
  r.str("stt.funasr_nano.decoder.activation", hp.dec_activation);
  // Rules that aren't set here keep the defaults of MelKeyRules. With apply_cmvn optional, a file
  // that lacks the key is still accepted.
  MelKeyRules mel;
  mel.pre_emphasis = mel.f_min = mel.f_max = MelKey::unread;
  mel.pad_mode = mel.center = mel.mel_norm = MelKey::unread;
  mel.fbank = true;
  mel.apply_cmvn = MelKey::optional;
  read_mel_keys(r, hp.frontend, mel);
  // The reads above aren't tested one by one: a failure is held in r.st. This return has to stay
  // ahead of the checks, which would otherwise judge fields still at their zero defaults and
  // report the wrong cause.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;

  // An odd kernel has a middle tap, so a centred window reaches equally far both ways: size 11
  // covers 5 frames on each side. tp_blocks may be 0, unlike the other sizes.
  if (hp.enc_tp_blocks < 0 || hp.enc_n_blocks < 2 || hp.enc_d_input <= 0 || hp.enc_d_model <= 0 ||
      hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0)
    return refuse(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
        hp.enc_kernel_size);
  // n_heads is known to be positive here, so the modulo can't divide by zero. A width of 512 with
  // 4 heads gives 128 per head.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  // Stacking joins lfr_m mel frames into one encoder input, for example 80 × 7 = 560. The product
  // is taken in 64 bits so that large values can't wrap round to a match. Two negative factors
  // would also pass this test, which is why their signs are checked further down.
  if (static_cast<int64_t>(hp.enc_d_input) != static_cast<int64_t>(hp.frontend.num_mels) * hp.frontend.lfr_m)
    return refuse("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %d", hp.enc_d_input,
                  hp.frontend.num_mels, hp.frontend.lfr_m, hp.frontend.num_mels * hp.frontend.lfr_m);
  if (hp.enc_attention_type != "sanm")
    return refuse("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
  if (hp.enc_sanm_shift != 0)
    return refuse("funasr_nano: stt.funasr_nano.encoder.sanm_shift = %d is not supported (the memory block is "
                  "centred, shift 0)",
                  hp.enc_sanm_shift);
  if (hp.adaptor_downsample_rate > 1)
    return refuse("funasr_nano: stt.funasr_nano.adaptor.downsample_rate = %d is not supported (the adaptor keeps "
                  "every encoder frame)",
                  hp.adaptor_downsample_rate);
  // The heads must fill the width exactly, for example 8 × 128 = 1024. The two lower bounds keep a
  // pair of negative factors from passing as a positive product.
  if (hp.adaptor_n_heads < 1 || hp.adaptor_d_head < 1 ||
      static_cast<int64_t>(hp.adaptor_llm_dim) != static_cast<int64_t>(hp.adaptor_n_heads) * hp.adaptor_d_head)
    return refuse("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.adaptor_llm_dim,
                  hp.adaptor_n_heads, hp.adaptor_d_head);
  if (hp.adaptor_activation != "relu")
    return refuse("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                  hp.adaptor_activation.c_str());
  if (transcribe_status st = causal_lm::check_decoder_sizes(kWho, hp); st != TRANSCRIBE_STATUS_OK) return st;
  // A zero n_kv_heads would make this modulo undefined, so it must stay behind the shared decoder
  // check. With 16 heads and 8 key-value heads, each key-value head serves 2 query heads.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // Both names mean the same function, x · sigmoid(x).
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  if (!hp.dec_tie_word_embeddings)
    return refuse("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight "
                  "as the lm_head)");
  // Adaptor rows take the place of token embeddings in the decoder's input, so both need the same
  // width.
  if (hp.adaptor_llm_dim != hp.dec_hidden)
    return refuse("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.adaptor_llm_dim, hp.dec_hidden);
  if (hp.frontend.frontend_type != "kaldi_fbank_lfr")
    return refuse("funasr_nano: unsupported frontend type \"%s\"", hp.frontend.frontend_type.c_str());
  if (hp.frontend.window != "hamming")
    return refuse("funasr_nano: unsupported frontend window \"%s\"", hp.frontend.window.c_str());
  if (hp.frontend.normalize != "none")
    return refuse("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped "
                  "at convert)",
                  hp.frontend.normalize.c_str());
  if (hp.frontend.fbank_style != "kaldi_htk")
    return refuse("funasr_nano: unsupported fbank_style \"%s\"", hp.frontend.fbank_style.c_str());
  // The filter bank and the adaptor would overrun or abort on these.
  if (hp.frontend.num_mels <= 0 || hp.frontend.sample_rate <= 0 || hp.frontend.win_length <= 0 ||
      hp.frontend.hop_length <= 0 || hp.frontend.lfr_m <= 0 || hp.frontend.lfr_n <= 0)
    return refuse("funasr_nano: frontend fbank sizes and lfr values must be positive");
  // The adaptor reads the encoder's output frames directly, with no projection between the two
  // graphs to bridge a difference in width.
  if (hp.adaptor_encoder_dim != hp.enc_d_model)
    return refuse("funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", hp.adaptor_encoder_dim,
                  hp.enc_d_model);
  return TRANSCRIBE_STATUS_OK;
}

// Longest audio whose tokens fit the decoder's context, in milliseconds; 0 means that no limit
// could be derived. With 1304 positions, hop 160, lfr_n 6, 16000 Hz and the low frame rate, 1000
// tokens stand for 8000 stacked frames of 60 ms, which gives 480000 ms.
uint64_t compute_max_audio_ms(const FunAsrNanoHParams& hp) {
  // From 305 positions up the subtraction below leaves at least one token, so the cast to unsigned
  // never sees a negative number. The sample rate is the divisor and must not be zero.
  if (hp.dec_max_position_embeddings < 305 || hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 ||
      hp.frontend.lfr_n <= 0)
    return 0;
  // The shift by 3 multiplies by 8, the number of adaptor rows one audio token stands for at the
  // low frame rate. encode in run.cpp uses the same factor as its step, so the two must change
  // together.
  const uint64_t tokens = static_cast<uint64_t>(hp.dec_max_position_embeddings - 304)
                          << (hp.adaptor_use_low_frame_rate ? 3 : 0);
  // The division comes last: 160 / 16000 on its own would be 0 in integer arithmetic.
  return tokens * static_cast<uint64_t>(hp.frontend.hop_length) * static_cast<uint64_t>(hp.frontend.lfr_n) * 1000ull /
         static_cast<uint64_t>(hp.frontend.sample_rate);
}

// load_into hands this to the tokenizer loader, ahead of reading the hparams. The feature bits are
// OR-ed in, so bits set earlier survive.
void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = false;
  model.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

}  // namespace transcribe::funasr_nano
