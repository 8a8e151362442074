/*
 * Loads the diariser from a GGUF file and opens sessions on it. Loading is a chain in which later
 * steps read what earlier ones stored in the model: header, hyperparameters, the encoder settings
 * and frontend derived from them, weights, then batch-norm folding. The first step to fail ends
 * the chain with its own status. A new session holds little more than its model pointer and two
 * parameters; ensure_scheduler adds the backends and scheduler when a run first needs them.
 */
#include "sortformer/model.hpp"

#include <memory>

#include "core/context.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/model_weights.hpp"
#include "sortformer/arch.hpp"

namespace transcribe::sortformer {

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = false;
  model.features |= (1u << 3) | (1u << TRANSCRIBE_FEATURE_DIARIZATION);
}

SortformerModel::SortformerModel() = default;

SortformerModel::~SortformerModel() = default;

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<SortformerModel>(file, arch_ops(), out, [&](SortformerModel& m) {
    if (transcribe_status st =
            read_model_header(m, file, "diar_streaming_sortformer_4spk-v2.1", &set_capability_defaults);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    diariser::Network& core = m.core;
    if (transcribe_status st = read_hparams(file.gguf.get(), core.hparams); st != TRANSCRIBE_STATUS_OK) return st;
    fill_encoder(core.hparams, core.encoder);
    m.frontend.emplace(frontend_config(core.hparams));
    // Handed to load_model_weights as a callback, since the tensors can be looked up only once
    // m.weights_ctx exists.
    auto bind = [&m, &core] {
      if (transcribe_status st = bind_encoder_weights(m.weights_ctx.get(), core.encoder, core.encoder_weights, nullptr);
          st != TRANSCRIBE_STATUS_OK)
        return st;
      return bind_diar_weights(m.weights_ctx.get(), core.hparams, core.diar, nullptr);
    };
    if (transcribe_status st = gguf::load_model_weights(file, params, "sortformer", m,
                                                        {m.weights_ctx, m.selection, m.weights_buffer}, bind);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    // Comes last because it needs the bound weights and a backend list that is filled during the
    // weight load.
    return fold_batch_norm(core, m.selection.backends.back(), m.bn_ctx, m.bn_buffer);
  });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // arch_ops() returns one static record, so comparing addresses is enough to identify the family.
  // The static_cast to SortformerModel in run relies on this check.
  if (out == nullptr || model == nullptr || model->arch != &arch_ops()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto s = std::make_unique<SortformerSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
