/*
 * Builds a ready ParakeetModel from an opened GGUF file. load creates the model through load_model
 * and hands it to load_into, which reads metadata, then weights, and then derives tensors from
 * those weights. The metadata must come first because the hyper-parameters decide how weights are
 * bound, and the batch norm fold and the pointwise promotion must follow the weights they read.
 * Derived tensors live in contexts and buffers of their own inside the model, and the weight
 * records are pointed at them. An embedded diariser is optional and adds its own fold, frontend
 * and feature bit at the end.
 */
#include "parakeet/model.hpp"

#include <cmath>
#include <memory>

#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "parakeet/arch.hpp"

namespace transcribe::parakeet {

namespace {

constexpr const char* kWho = "parakeet";

// Judges by attention style alone. The three-list style needs all of its lists, the chunked style
// needs both context sides set, so (70, 13) streams and the default (-1, -1) does not. Regular
// attention is reported as not capable.
bool streaming_capable(const ParakeetHParams& hp) {
  if (hp.att_context_style == fastconformer::AttContextStyle::chunked_limited_with_rc)
    return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
           !hp.att_chunk_right_choices.empty();
  if (hp.att_context_style == fastconformer::AttContextStyle::chunked_limited)
    return hp.att_context_left >= 0 && hp.att_context_right >= 0;
  return false;
}

void build_frontend(ParakeetModel& m) {
  // Zero padding and a symmetric Hann window, whatever the file names.
  MelFrontendConfig cfg = mel_config(m.hparams);
  cfg.pad_mode = "constant";
  cfg.window = "hann_symmetric";
  cfg.global_log_mel_max = 1.5f;
  cfg.floor_frames = false;
  // The frontend is built here, after the hyper-parameters are known, which is why the model holds
  // it as an optional.
  m.frontend.emplace(std::move(cfg));
}

// A Sortformer stored in the same file under a name prefix.
transcribe_status load_diariser(ParakeetModel& m, const gguf_context* meta) {
  bool embedded = false;
  // One return serves two cases: a failed read gives its error, and a file without a diariser
  // gives OK with m.diariser left null, which later steps test.
  if (transcribe_status st = gguf::optional_bool(meta, "stt.parakeet.diarizer.embedded", kWho, false, embedded);
      st != TRANSCRIBE_STATUS_OK || !embedded)
    return st;
  std::string prefix;
  if (transcribe_status st = gguf::optional_str(meta, "stt.parakeet.diarizer.tensor_prefix", kWho, "sortformer.", prefix);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  m.diariser = std::make_unique<diariser::Network>();
  // The diariser's tensors are looked up in the model's own weight context, so the weights have to
  // be loaded before this call.
  return diariser::load_embedded(meta, m.weights_ctx.get(), prefix.c_str(), *m.diariser);
}

transcribe_status load_into(ParakeetModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  const gguf_context* meta = file.gguf.get();
  // Defaults go in first so that the flags read from the file below can override them.
  fastconformer::set_capability_defaults(m);
  m.set_languages({});
  if (transcribe_status st = gguf::read_capability_flags(meta, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = gguf::read_language_metadata(meta, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(meta); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = load_hparams(meta, m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  // This can switch streaming on but not off: a flag the file has set remains when the test fails.
  if (streaming_capable(m.hparams)) m.capabilities.streaming = true;
  build_frontend(m);

  // The first callback sees single tensors and sorts the grouped ones into m.weights; the second
  // binds the named weights using the hyper-parameters read above.
  if (transcribe_status st = gguf::load_model_weights(
          file, params, kWho, m,
          {m.weights_ctx, m.selection, m.weights_buffer,
           [&m](ggml_tensor* t) { return fastconformer::adopt_grouped_weight(m.weights, t); }},
          [&m] { return bind_weights(m.weights_ctx.get(), m.hparams, m.weights); });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = load_diariser(m, meta); st != TRANSCRIBE_STATUS_OK) return st;
  if (m.hparams.conv_norm_type == fastconformer::ConvNormType::batch_norm) {
    if (transcribe_status st = fold_conv_batch_norm(m); st != TRANSCRIBE_STATUS_OK) return st;
  }
  if (transcribe_status st = promote_pointwise_weights(m); st != TRANSCRIBE_STATUS_OK) return st;
  // The decoder is set up after the folds and promotions, when the weight records have their final
  // pointers.
  if (transcribe_status st = init_decoder(m.hparams, m.weights, m.decoder); st != TRANSCRIBE_STATUS_OK) return st;
  // The remaining steps concern the diariser, so a model without one is complete here.
  if (!m.diariser) return TRANSCRIBE_STATUS_OK;
  if (transcribe_status st =
          diariser::fold_batch_norm(*m.diariser, m.selection.backends.back(), m.diar_bn_ctx, m.diar_bn_buffer);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  m.diar_frontend.emplace(diariser::frontend_config(m.diariser->hparams));
  m.features |= 1u << TRANSCRIBE_FEATURE_DIARIZATION;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

ParakeetModel::ParakeetModel() = default;

ParakeetModel::~ParakeetModel() = default;

// Batch norm in inference is a fixed linear map, so it is reduced to x * scale + shift. With gain
// 2, bias 1, mean 3 and variance 4, scale is about 1 and shift is 1 - 3 = -2; an input of 5 gives
// 3 either way.
transcribe_status fold_conv_batch_norm(ParakeetModel& m) {
  auto& blocks = m.weights.blocks;
  if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
  // Room for the headers of two tensors per block plus a little spare. The last field is no_alloc,
  // so the data comes from the backend buffer below.
  ggml_init_params ip{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
  m.bn_ctx.reset(ggml_init(ip));
  if (m.bn_ctx == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  const int64_t D = m.hparams.d_model;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  for (size_t i = 0; i < blocks.size(); ++i)
    made.emplace_back(ggml_new_tensor_1d(m.bn_ctx.get(), GGML_TYPE_F32, D),
                      ggml_new_tensor_1d(m.bn_ctx.get(), GGML_TYPE_F32, D));
  // Allocation covers the tensors present in the context at this moment, so all of them are
  // created beforehand.
  m.bn_buffer.reset(ggml_backend_alloc_ctx_tensors(m.bn_ctx.get(), m.selection.backends.back()));
  if (m.bn_buffer == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  std::vector<float> g, b, mu, var, scale(static_cast<size_t>(D)), shift(static_cast<size_t>(D));
  for (size_t i = 0; i < blocks.size(); ++i) {
    fastconformer::ConformerBlockWeights& w = blocks[i];
    if (!read_tensor_to_f32(w.bn_w, g) || !read_tensor_to_f32(w.bn_b, b) || !read_tensor_to_f32(w.bn_mean, mu) ||
        !read_tensor_to_f32(w.bn_var, var))
      return TRANSCRIBE_STATUS_BACKEND_ERROR;
    for (int64_t d = 0; d < D; ++d) {
      // The small constant is part of the normalisation and also keeps a zero variance from
      // dividing by zero.
      scale[d] = g[d] / std::sqrt(var[d] + 1e-5f);
      shift[d] = b[d] - mu[d] * scale[d];
    }
    ggml_backend_tensor_set(made[i].first, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(made[i].second, shift.data(), 0, shift.size() * sizeof(float));
    // The blocks now point into bn_ctx, so that context and its buffer must live as long as the
    // weights are used.
    w.bn_scale = made[i].first;
    w.bn_shift = made[i].second;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Collects half-precision pointwise weights only; absent ones and other types stay as they are. An
// entry carries the address of the weight field as well as the tensor, which lets the field be
// redirected to a promoted copy.
transcribe_status promote_pointwise_weights(ParakeetModel& m) {
  std::vector<PromoteEntry> entries;
  for (auto& b : m.weights.blocks) {
    if (b.pointwise1_w != nullptr && b.pointwise1_w->type == GGML_TYPE_F16) entries.push_back({&b.pointwise1_w, b.pointwise1_w});
    if (b.pointwise2_w != nullptr && b.pointwise2_w->type == GGML_TYPE_F16) entries.push_back({&b.pointwise2_w, b.pointwise2_w});
  }
  return promote_conv_pw_f16(m.selection, entries, kWho, m.pw_ctx, m.pw_buffer);
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<ParakeetModel>(file, arch_ops(), out, [&](ParakeetModel& m) {
    // A file that names no variant gets this default before the rest of the load runs.
    m.variant = file.variant.empty() ? "tdt-0.6b-v2" : file.variant;
    return load_into(m, file, params);
  });
}

}  // namespace transcribe::parakeet
