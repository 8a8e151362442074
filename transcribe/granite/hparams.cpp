// The stt.granite.* keys, the front end's through MelKeys, and their checks.
#include <algorithm>

#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

constexpr const char* kWho = "granite";

using gguf::refuse;

// Zero and negative values fail. Used ahead of the divisibility tests so that their divisors are
// known to be non-zero.
bool positive(std::initializer_list<int32_t> values) {
  return std::all_of(values.begin(), values.end(), [](int32_t v) { return v >= 1; });
}

}  // namespace

// Reads the keys first and checks them afterwards, so no relation is tested on a value that failed
// to load. Within the checks, ranges come before the divisions and modulos that depend on them. On
// failure hp may be partly filled and should not be used.
transcribe_status read_hparams(const gguf_context* ctx, GraniteHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  r.opt_str("stt.variant", "", hp.variant);
  r.u32("stt.granite.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.granite.encoder.hidden", hp.enc_hidden);
  r.u32("stt.granite.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.granite.encoder.head_dim", hp.enc_head_dim);
  r.u32("stt.granite.encoder.input_dim", hp.enc_input_dim);
  r.u32("stt.granite.encoder.output_dim", hp.enc_output_dim);
  r.u32("stt.granite.encoder.feedforward_mult", hp.enc_feedforward_mult);
  r.u32("stt.granite.encoder.conv_kernel_size", hp.enc_conv_kernel_size);
  r.u32("stt.granite.encoder.conv_expansion", hp.enc_conv_expansion);
  r.u32("stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb);
  r.u32("stt.granite.encoder.context_size", hp.enc_context_size);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  const int found = gguf::find_i32_array(ctx, "stt.granite.encoder.cat_hidden_layers", hp.enc_cat_hidden_layers);
  // An empty list is valid: no intermediate block is captured and the encoder output is just
  // enc_hidden wide.
  if (found == 0) hp.enc_cat_hidden_layers.clear();
  if (found == 2) return refuse("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  r.u32("stt.granite.projector.n_layers", hp.prj_n_layers);
  r.u32("stt.granite.projector.hidden", hp.prj_hidden);
  r.u32("stt.granite.projector.intermediate", hp.prj_intermediate);
  r.u32("stt.granite.projector.n_heads", hp.prj_n_heads);
  r.u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden_size);
  r.u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency);
  r.str("stt.granite.projector.hidden_act", hp.prj_hidden_act);
  r.eps("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps);
  r.u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb);
  r.str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type);
  r.u32("stt.granite.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.granite.decoder.hidden_size", hp.dec_hidden_size);
  r.u32("stt.granite.decoder.intermediate_size", hp.dec_intermediate_size);
  r.u32("stt.granite.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.granite.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.granite.decoder.head_dim", hp.dec_head_dim);
  r.str("stt.granite.decoder.hidden_act", hp.dec_hidden_act);
  r.eps("stt.granite.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.granite.decoder.rope_theta", hp.dec_rope_theta);
  r.u32("stt.granite.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
  r.opt_bool("stt.granite.decoder.tie_word_embeddings", false, hp.dec_tie_word_embeddings);
  r.u32("stt.granite.decoder.vocab_size", hp.dec_vocab_size);
  r.f32("stt.granite.decoder.embedding_multiplier", hp.dec_embedding_multiplier);
  r.f32("stt.granite.decoder.logits_scaling", hp.dec_logits_scaling);
  r.f32("stt.granite.decoder.attention_multiplier", hp.dec_attention_multiplier);
  r.f32("stt.granite.decoder.residual_multiplier", hp.dec_residual_multiplier);
  r.u32("stt.granite.audio_token_id", hp.audio_token_id);
  r.u32("stt.granite.downsample_rate", hp.downsample_rate);
  r.u32("stt.granite.window_size", hp.window_size);
  read_mel_keys(r, hp.frontend, {.mel_norm_default = "htk"});
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;

  if (!positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_input_dim,
                 hp.enc_output_dim, hp.enc_feedforward_mult, hp.enc_conv_kernel_size, hp.enc_conv_expansion,
                 hp.enc_max_pos_emb, hp.enc_context_size}))
    return refuse("granite: encoder hparams must be positive");
  // The product is formed in 64 bits so that large head counts cannot overflow before the
  // comparison. For example, 8 heads of 128 need hidden = 1024.
  if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden)
    return refuse("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                  hp.enc_hidden);
  // Attention stays inside a block of context_size frames, so two positions are at most
  // context_size - 1 apart. This bound keeps such distances within max_pos_emb.
  if (hp.enc_context_size > hp.enc_max_pos_emb)
    return refuse("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
  const auto n_cat = static_cast<int32_t>(hp.enc_cat_hidden_layers.size());
  // Captured blocks are joined to the final output along the feature axis, so each adds one hidden
  // width. With hidden = 1024 and one captured block the projector must expect 2048.
  const int64_t width = static_cast<int64_t>(hp.enc_hidden) * (1 + n_cat);
  if (hp.prj_encoder_hidden_size != width)
    return refuse("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) "
                  "= %d",
                  hp.prj_encoder_hidden_size, hp.enc_hidden, n_cat, static_cast<int>(width));
  // The unsigned cast folds both bounds into one test, since -1 becomes 4294967295. An entry equal
  // to n_layers is refused too: the last block's output already forms the tail of the encoder
  // output.
  for (int32_t e : hp.enc_cat_hidden_layers)
    if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(hp.enc_n_layers))
      return refuse("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
  // Blocks are counted from 1 there, and each is captured once: the encoder
  // output would be narrower than the projector expects.
  for (size_t i = 0; i < hp.enc_cat_hidden_layers.size(); ++i) {
    const int32_t e = hp.enc_cat_hidden_layers[i];
    // Zero passes the unsigned range test above but would never equal i + 1 in the encoder loop.
    if (e < 1) return refuse("granite: cat_hidden_layers entry %d matches no encoder block (blocks count from 1)", e);
    // Searches only the entries before i, so finding nothing returns that same end position. For
    // {3, 5, 3} the repeat is caught at i = 2, where the search stops at index 0.
    if (std::find(hp.enc_cat_hidden_layers.begin(), hp.enc_cat_hidden_layers.begin() + static_cast<ptrdiff_t>(i), e) !=
        hp.enc_cat_hidden_layers.begin() + static_cast<ptrdiff_t>(i))
      return refuse("granite: cat_hidden_layers entry %d is repeated", e);
  }
  // By now width equals the 32-bit prj_encoder_hidden_size, so the clamp leaves it unchanged and
  // merely fits it into the helper's list. Testing n_heads here also protects the modulo that
  // follows.
  if (!positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads,
                 static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX))}))
    return refuse("granite: projector hparams must be positive");
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return refuse("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  // Both 0 and 1 pass. build_projector_graph puts cross-attention in each block without consulting
  // this value.
  if (hp.prj_cross_attn_frequency > 1)
    return refuse("granite: stt.granite.projector.cross_attn_frequency = %d is not supported (every projector layer "
                  "cross-attends)",
                  hp.prj_cross_attn_frequency);
  // The projector graph applies the erf form of GELU unconditionally, so another activation would
  // load but compute the wrong result.
  if (hp.prj_hidden_act != "gelu")
    return refuse("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  if (hp.prj_position_embedding_type != "absolute")
    return refuse("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                  hp.prj_position_embedding_type.c_str());
  // n_kv_heads is included because it is the divisor in the next check.
  if (!positive({hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                 hp.dec_intermediate_size}))
    return refuse("granite: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden_size)
    return refuse("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                  hp.dec_hidden_size);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return refuse("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  // Written as !(x > 0) instead of x <= 0 so that NaN is refused as well. A zero logits_scaling
  // must not get through, because fill_lm_hparams takes its reciprocal.
  if (!(hp.dec_embedding_multiplier > 0) || !(hp.dec_logits_scaling > 0) || !(hp.dec_attention_multiplier > 0) ||
      !(hp.dec_residual_multiplier > 0))
    return refuse("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                  static_cast<double>(hp.dec_embedding_multiplier), static_cast<double>(hp.dec_logits_scaling),
                  static_cast<double>(hp.dec_attention_multiplier), static_cast<double>(hp.dec_residual_multiplier));
  if (hp.frontend.frontend_type != "mel")
    return refuse("granite: unsupported frontend type \"%s\"", hp.frontend.frontend_type.c_str());
  if (hp.frontend.normalize != "per_utterance")
    return refuse("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                  hp.frontend.normalize.c_str());
  // The loader falls back to building an htk bank when the file stores none, so another
  // normalization would not match it.
  if (hp.frontend.mel_norm != "htk")
    return refuse("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.frontend.mel_norm.c_str());
  // What the front end, the convolution module and the projector would overrun or abort on.
  if (!positive({hp.frontend.num_mels, hp.frontend.sample_rate, hp.frontend.n_fft, hp.frontend.win_length,
                 hp.frontend.hop_length}))
    return refuse("granite: frontend dimensions must be positive");
  if (hp.frontend.win_length > hp.frontend.n_fft)
    return refuse("granite: frontend win_length (%d) > n_fft (%d)", hp.frontend.win_length, hp.frontend.n_fft);
  // The negated comparison also refuses a NaN bound, besides an empty or reversed band.
  if (!(hp.frontend.f_min < hp.frontend.f_max))
    return refuse("granite: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.frontend.f_min),
                  static_cast<double>(hp.frontend.f_max));
  // Two consecutive mel frames are stacked into one encoder row, so 80 mel bins need input_dim =
  // 160.
  if (static_cast<int64_t>(hp.enc_input_dim) != 2ll * hp.frontend.num_mels)
    return refuse("granite: encoder input_dim (%d) != 2 x num_mels (%d)", hp.enc_input_dim, hp.frontend.num_mels);
  // An odd kernel can be centred with equal padding on both sides: 15 takes 7 and 7, whereas 16
  // has no even split.
  if (hp.enc_conv_kernel_size % 2 == 0)
    return refuse("granite: encoder conv_kernel_size (%d) must be odd", hp.enc_conv_kernel_size);
  // The sign tests run first and short-circuit, so neither the modulo nor the division can see a
  // zero divisor. A window of 15 with a rate of 5 passes; 16 with 5 fails on the remainder, and 20
  // with 5 gives 4 queries.
  if (hp.window_size < 1 || hp.downsample_rate < 1 || hp.window_size % hp.downsample_rate != 0 ||
      hp.window_size / hp.downsample_rate != 3)
    return refuse("granite: window_size (%d) / downsample_rate (%d) must be 3 (the projector has 3 queries)",
                  hp.window_size, hp.downsample_rate);
  return TRANSCRIBE_STATUS_OK;
}

// Counts the whole windows that fit the decoder context after 320 positions are set aside, then
// converts them to time. With hop 160, window 15, rate 5, 16000 Hz and 4096 positions: (4096 -
// 320) / 3 = 1258 windows of 300 ms, or 377400 ms. The 2000 combines two mel frames per encoder
// frame with 1000 ms per second. A result of 0 means that no length could be derived.
uint64_t compute_max_audio_ms(const GraniteHParams& hp) {
  if (hp.window_size <= 0) return 0;
  // Used when downsample_rate is not positive, matching the three queries the projector has.
  // set_limits makes the same choice.
  int64_t q = 3;
  if (hp.downsample_rate > 0) {
    // The integer quotient would be 0 here and then serve as a divisor below.
    if (hp.downsample_rate > hp.window_size) return 0;
    q = hp.window_size / hp.downsample_rate;
  }
  if (hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 || hp.dec_max_position_embeddings < 321) return 0;
  return static_cast<uint64_t>(hp.frontend.hop_length) * static_cast<uint64_t>(hp.window_size) *
         static_cast<uint64_t>((hp.dec_max_position_embeddings - 320) / q) * 2000ull /
         static_cast<uint64_t>(hp.frontend.sample_rate);
}

// These are starting values. load_into calls this before reading the file's flags, so the file can
// still change them, as it does when word timestamps are not declared.
void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = 3;
  model.capabilities.translate = true;
  model.features |= uint64_t{1} << 3;
}

}  // namespace transcribe::granite
