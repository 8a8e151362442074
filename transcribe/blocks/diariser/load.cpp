/*
 * Reads the diariser's hyper-parameters from GGUF metadata, checks them and binds the network's
 * tensors by name and shape. The steps in load_embedded depend on each other: read_hparams fills
 * the sizes, fill_encoder copies them into the encoder's own struct, and both binders then use
 * them as the expected shapes. The first failure ends the load with a logged reason, which leaves
 * the output structs partly filled. Batch-norm folding works on blocks that are already bound, so
 * it comes after loading, while frontend_config needs only the hyper-parameters.
 */
#include "blocks/diariser/diariser.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"

namespace transcribe::diariser {

namespace {

using gguf::refuse;

// Typed readers: an unchecked read of another type would abort in ggml.
struct Reader {
  // Once ok turns false, each later read returns without touching its output. The keys can
  // therefore be read in one plain list, and the log names only the first bad one.
  const gguf_context* ctx;
  bool ok = true;
  // The finders return 0 for a missing key, 1 for a value read and 2 for a wrong type. A required
  // key passes its result straight in, whereas an optional one calls this only for 2.
  void report(int found, const char* key) {
    if (found == 0) refuse("sortformer: missing KV %s", key);
    if (found == 2) refuse("sortformer: KV %s has wrong type", key);
    ok = found == 1;
  }
  void u32(const char* key, int32_t& out) {
    if (!ok) return;
    uint32_t v = 0;
    report(gguf::find_u32(ctx, key, v), key);
    // Only damaged files carry larger sizes; they would turn negative here.
    if (ok && v > gguf::kMaxHparamSize) {
      gguf::out_of_range("sortformer", key, v, gguf::kMaxHparamSize);
      ok = false;
    }
    // On a failed or oversized read the field keeps the value it had before.
    if (ok) out = static_cast<int32_t>(v);
  }
  void str(const char* key, std::string& out) {
    if (ok) report(gguf::find_str(ctx, key, out), key);
  }
  void f32(const char* key, float& out) {
    if (ok) report(gguf::find_f32(ctx, key, out), key);
  }
};

// Sizes that would otherwise divide by zero or trip a ggml assertion.
transcribe_status check_sizes(const HParams& hp) {
  // max_speakers is the width of every probability row and of the head tensors, so it must be at
  // least 1.
  if (hp.max_speakers < 1) return refuse("sortformer: max_speakers must be >= 1 (got %d)", hp.max_speakers);
  if (hp.frame_hop < 1) return refuse("sortformer: frame_hop must be >= 1 (got %d)", hp.frame_hop);
  // Zero layers are allowed, which gives an encoder without blocks. The other sizes are divisors
  // or tensor dimensions and need at least 1.
  if (hp.enc_n_layers < 0 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_conv_kernel < 1 ||
      hp.enc_subsampling_factor < 1 || hp.enc_subsampling_channels < 1)
    return refuse("sortformer: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("sortformer: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  // Symmetric padding keeps the frame count only for an odd kernel; the block adds input and output.
  if (hp.enc_conv_kernel % 2 == 0)
    return refuse("sortformer: encoder conv_kernel (%d) must be odd for symmetric padding", hp.enc_conv_kernel);
  // tf_n_heads is not tested here because read_hparams does that before it calls this function.
  if (hp.tf_n_layers < 0 || hp.tf_d_model < 1 || hp.tf_d_ff < 1) return refuse("sortformer: transformer hparams must be positive");
  return fastconformer::check_frontend(hp, "sortformer", false);
}

}  // namespace

void fill_encoder(const HParams& hp, fastconformer::HParams& e) {
  // Starting from a fresh struct clears whatever an earlier fill left, so fields not set below
  // hold their defaults.
  e = fastconformer::HParams{};
  e.n_layers = hp.enc_n_layers;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.d_ff = hp.enc_d_ff;
  e.conv_kernel = hp.enc_conv_kernel;
  e.subsampling_factor = hp.enc_subsampling_factor;
  e.subsampling_channels = hp.enc_subsampling_channels;
  e.pos_emb_max_len = hp.enc_pos_emb_max_len;
  // The bias, scaling and context settings are fixed for the diariser, and read_hparams reads no
  // keys for them. The scaling itself is applied in build_sequence.
  e.use_bias = true;
  e.xscaling = true;
  e.att_context_left = e.att_context_right = -1;
  e.att_context_style = fastconformer::AttContextStyle::regular;
  e.conv_context_left = e.conv_context_right = -1;
  e.conv_norm_type = fastconformer::ConvNormType::batch_norm;
  e.num_mels = hp.num_mels;
  e.sample_rate = hp.sample_rate;
  e.n_fft = hp.n_fft;
  e.win_length = hp.win_length;
  e.hop_length = hp.hop_length;
  e.normalize = hp.normalize;
  e.dither = hp.dither;
  e.pre_emphasis = hp.pre_emphasis;
}

// On any status other than OK, hp may hold a mix of new and old values and must not be used.
transcribe_status read_hparams(const gguf_context* meta, HParams& hp) {
  if (meta == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  Reader r{meta};
  r.u32("stt.sortformer.max_speakers", hp.max_speakers);
  r.u32("stt.sortformer.frame_hop", hp.frame_hop);
  r.u32("stt.sortformer.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.sortformer.encoder.d_model", hp.enc_d_model);
  r.u32("stt.sortformer.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.sortformer.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel);
  r.u32("stt.sortformer.encoder.subsampling_factor", hp.enc_subsampling_factor);
  r.u32("stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels);
  r.u32("stt.sortformer.encoder.feat_in", hp.enc_feat_in);
  r.u32("stt.sortformer.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len);
  r.str("stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type);
  r.u32("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
  r.u32("stt.sortformer.transformer.d_model", hp.tf_d_model);
  r.u32("stt.sortformer.transformer.n_heads", hp.tf_n_heads);
  r.u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff);
  r.str("stt.sortformer.transformer.activation", hp.tf_activation);
  // An optional key: when absent, the flag stays false and loading goes on. Only a value of the
  // wrong type is an error. peak_normalize below follows the same rule.
  if (r.ok) {
    hp.tf_pre_ln = false;
    const int found = gguf::find_bool(meta, "stt.sortformer.transformer.pre_ln", hp.tf_pre_ln);
    if (found == 2) r.report(2, "stt.sortformer.transformer.pre_ln");
  }
  if (r.ok) {
    hp.peak_normalize = false;
    if (gguf::find_bool(meta, "stt.sortformer.peak_normalize", hp.peak_normalize) == 2)
      r.report(2, "stt.sortformer.peak_normalize");
  }
  if (r.ok) {
    gguf::HparamReader mel_reader{meta, "sortformer", gguf::kMaxHparamSize};
    MelKeyRules mel;
    // Keys marked unread are not looked up; frontend_config supplies fixed values for the band and
    // the padding instead.
    mel.type = mel.f_min = mel.f_max = MelKey::unread;
    mel.pad_mode = mel.center = mel.mel_norm = MelKey::unread;
    read_mel_keys(mel_reader, hp, mel);
    // Carrying the mel reader's result over makes the stream reads below stop after a mel error
    // too.
    r.ok = mel_reader.ok();
  }
  // These four keys must be present, but their values are not range-checked here.
  // resolve_stream_config replaces a zero chunk, cache or update length with its default.
  r.u32("stt.sortformer.stream.chunk_len", hp.chunk_len);
  r.u32("stt.sortformer.stream.spkcache_len", hp.spkcache_len);
  r.u32("stt.sortformer.stream.fifo_len", hp.fifo_len);
  r.u32("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period);
  if (!r.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The test for less than 1 comes first, so the remainder never divides by zero. A width of 192
  // with 8 heads passes and gives 24 values per head; a width of 0 also passes here and is refused
  // by check_sizes.
  if (hp.tf_n_heads < 1 || hp.tf_d_model % hp.tf_n_heads != 0)
    return refuse("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
  if (hp.tf_pre_ln) return refuse("sortformer: pre_ln=true transformer not supported (post-LN only)");
  return check_sizes(hp);
}

transcribe_status bind_encoder_weights(ggml_context* ctx, const fastconformer::HParams& enc,
                                       fastconformer::Weights& w, const char* prefix) {
  return fastconformer::bind_encoder_weights(ctx, enc, w, prefix != nullptr ? prefix : "", "sortformer");
}

// The pointers in w refer to tensors that belong to ctx, so ctx has to outlive w. After a failure
// some of them are null.
transcribe_status bind_diar_weights(ggml_context* ctx, const HParams& hp, DiarWeights& w, const char* prefix) {
  const std::string pre = prefix != nullptr ? prefix : "";
  const int64_t D = hp.enc_d_model, H = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  bool ok = true;
  // b = -1 asks for a vector of length a, any other b for an a by b matrix. After the first
  // failure the lambda returns null without looking anything up, so a single message is logged.
  auto bind = [&](const std::string& name, int64_t a, int64_t b) -> ggml_tensor* {
    if (!ok) return nullptr;
    const std::string full = pre + name;
    ggml_tensor* t = gguf::take_tensor(ctx, full.c_str());
    if (t == nullptr) {
      ok = false;
      refuse("sortformer: missing tensor %s", full.c_str());
      return nullptr;
    }
    // A one-dimensional expectation also wants the other dimensions to be 1.
    const bool mismatch = t->ne[0] != a || (b >= 0 ? t->ne[1] != b : t->ne[1] != 1) || t->ne[2] != 1 || t->ne[3] != 1;
    if (mismatch) {
      ok = false;
      refuse("sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", full.c_str(),
           static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(a),
           static_cast<long long>(b));
      return nullptr;
    }
    // Biases and norms are added and multiplied element by element, which the CPU backend
    // does only in F32; the matrices go to matrix products, which take the float and block types.
    const bool vector = b < 0;
    const bool product_type = t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16 ||
                              ggml_is_quantized(t->type);
    if (vector ? t->type != GGML_TYPE_F32 : !product_type) {
      ok = false;
      refuse("sortformer: tensor %s has type %s, expected %s", full.c_str(), ggml_type_name(t->type),
             vector ? "f32" : "f32, f16, bf16 or a block type");
      return nullptr;
    }
    return t;
  };
  // ggml lists the input width first: this matrix maps D encoder values to H transformer values,
  // and its bias has the output length H.
  w.proj_w = bind("diar.encoder_proj.weight", D, H);
  w.proj_b = bind("diar.encoder_proj.bias", H, -1);
  // Assigning fresh layers drops pointers from an earlier bind. Testing ok in the loop ends it at
  // the first bad layer.
  w.layers.assign(static_cast<size_t>(std::max(hp.tf_n_layers, 0)), {});
  for (size_t l = 0; l < w.layers.size() && ok; ++l) {
    TransformerLayer& L = w.layers[l];
    const std::string p = "tf.blocks." + std::to_string(l) + ".";
    L.norm_1_w = bind(p + "norm_1.weight", H, -1);
    L.norm_1_b = bind(p + "norm_1.bias", H, -1);
    L.q_w = bind(p + "attn.q.weight", H, H);
    L.q_b = bind(p + "attn.q.bias", H, -1);
    L.k_w = bind(p + "attn.k.weight", H, H);
    L.k_b = bind(p + "attn.k.bias", H, -1);
    L.v_w = bind(p + "attn.v.weight", H, H);
    L.v_b = bind(p + "attn.v.bias", H, -1);
    L.out_w = bind(p + "attn.out.weight", H, H);
    L.out_b = bind(p + "attn.out.bias", H, -1);
    L.norm_2_w = bind(p + "norm_2.weight", H, -1);
    L.norm_2_b = bind(p + "norm_2.bias", H, -1);
    // The feed-forward pair widens from H to F and narrows back to H, so the second matrix has the
    // two sizes swapped.
    L.ff_in_w = bind(p + "ff.in.weight", H, F);
    L.ff_in_b = bind(p + "ff.in.bias", F, -1);
    L.ff_out_w = bind(p + "ff.out.weight", F, H);
    L.ff_out_b = bind(p + "ff.out.bias", H, -1);
  }
  w.fc1_w = bind("diar.fc1.weight", H, H);
  w.fc1_b = bind("diar.fc1.bias", H, -1);
  w.single_w = bind("diar.single_spk_head.weight", H, S);
  w.single_b = bind("diar.single_spk_head.bias", S, -1);
  // This input is twice the transformer width: with H = 192 and S = 4 the tensor must be [384, 4].
  w.spk_w = bind("diar.spk_head.weight", 2 * H, S);
  w.spk_b = bind("diar.spk_head.bias", S, -1);
  return ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The prefix is put before tensor names only. The metadata keys are the same for standalone and
// embedded networks.
transcribe_status load_embedded(const gguf_context* meta, ggml_context* weights, const char* prefix,
                                Network& core) {
  if (meta == nullptr || weights == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status st = read_hparams(meta, core.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  fill_encoder(core.hparams, core.encoder);
  if (transcribe_status st = bind_encoder_weights(weights, core.encoder, core.encoder_weights, prefix);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  return bind_diar_weights(weights, core.hparams, core.diar, prefix);
}

// Takes the bare blocks, so a caller that keeps them outside a Network can fold them too.
transcribe_status fold_batch_norm(std::vector<fastconformer::ConformerBlockWeights>& blocks, int32_t d_model,
                                  ggml_backend_t backend, ContextPtr& out_ctx, BufferPtr& out_buffer) {
  return fastconformer::fold_batch_norm(blocks, d_model, backend, out_ctx, out_buffer, "sortformer");
}

transcribe_status fold_batch_norm(Network& core, ggml_backend_t backend, ContextPtr& out_ctx, BufferPtr& out_buffer) {
  return fold_batch_norm(core.encoder_weights.blocks, core.encoder.d_model, backend, out_ctx, out_buffer);
}

MelFrontendConfig frontend_config(const HParams& hp) {
  // The file names no band, padding or window: the diariser's are fixed.
  MelFrontendConfig cfg = mel_config(hp);
  // These assignments must follow mel_config, whose result they overwrite. The upper edge of 8000
  // Hz is half of a 16 kHz sample rate.
  cfg.f_min = 0.0f;
  cfg.f_max = 8000.0f;
  cfg.pad_mode = "constant";
  cfg.window = "hann_symmetric";
  cfg.global_log_mel_max = 1.5f;
  cfg.floor_frames = true;
  return cfg;
}

}  // namespace transcribe::diariser
