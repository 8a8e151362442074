// The Sortformer speaker diariser as a family of its own: the diariser
// network (blocks/diariser) with its model, session and run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "blocks/diariser/diariser.hpp"
#include "blocks/diariser/stream.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::sortformer {

// The diariser network by the names Sortformer's own code uses.
using diariser::bind_diar_weights;
using diariser::bind_encoder_weights;
using diariser::boost_top_frames;
using diariser::build_head;
using diariser::build_sequence;
using diariser::build_transformer_layer;
using diariser::compress_speaker_cache;
using diariser::DiarWeights;
using diariser::emit_speaker_segments;
using diariser::fill_encoder;
using diariser::fold_batch_norm;
using diariser::frontend_config;
using diariser::HeadStages;
using diariser::HParams;
using diariser::load_embedded;
using diariser::make_rel_pos_table;
using diariser::read_hparams;
using diariser::resolve_stream_config;
using diariser::stream_diarize;
using diariser::StreamConfig;
using diariser::StreamState;
using diariser::TransformerLayer;
using diariser::update_stream_state;

class SortformerModel : public transcribe_model {
 public:
  SortformerModel();
  ~SortformerModel() override;

  diariser::Network core;
  ContextPtr weights_ctx;
  backend::BackendSelection selection;
  BufferPtr weights_buffer;
  ContextPtr bn_ctx;
  BufferPtr bn_buffer;
  std::optional<MelFrontend> frontend;
};

struct SortformerSession : transcribe_session {
  ComputeContext offline_ctx;
  backend::BackendSelection backends;
  SchedPtr sched;
  std::vector<float> features;
  StreamState state;
};

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
void set_capability_defaults(transcribe_model& model);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
// The offline model's input over its signed peak (n >= 1), as the class scales it.
void peak_normalise(const float* pcm, int32_t n, std::vector<float>& out);
// The session's scheduler over the model's backends, made once.
transcribe_status ensure_scheduler(SortformerSession& s, const SortformerModel& m);
// Diagnostics with dumps on: the whole input through the encoder and the head
// in one graph, its stages dumped; the result does not use it.
transcribe_status offline_dump_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames);
bool accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind);
transcribe_status validate_run_ext(transcribe_session* s, const transcribe_run_params* params);

}  // namespace transcribe::sortformer
