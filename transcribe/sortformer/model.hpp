// The Sortformer speaker diariser: hyper-parameters, weights, the network
// record shared with Parakeet files that embed one, the model and session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/fastconformer/hparams.hpp"
#include "blocks/fastconformer/weights.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "sortformer/stream.hpp"

namespace transcribe::sortformer {

struct HParams {
  int32_t max_speakers = 0, frame_hop = 0;
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_feat_in = 0, enc_pos_emb_max_len = 0;
  std::string enc_conv_norm_type;
  int32_t tf_n_layers = 0, tf_d_model = 0, tf_n_heads = 0, tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f;
  int32_t chunk_len = 0, spkcache_len = 0, fifo_len = 0, spkcache_update_period = 0;
};

struct TransformerLayer {
  ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct DiarWeights {
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  std::vector<TransformerLayer> layers;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *single_w = nullptr, *single_b = nullptr;
  ggml_tensor *spk_w = nullptr, *spk_b = nullptr;
};

// The network without a model around it.
struct SortformerCore {
  HParams hparams;
  parakeet::ParakeetHParams encoder;
  parakeet::ParakeetWeights encoder_weights;
  DiarWeights diar;
};

class SortformerModel : public transcribe_model {
 public:
  SortformerModel();
  ~SortformerModel() override;

  SortformerCore core;
  ggml_context* weights_ctx = nullptr;
  backend::BackendSelection selection;
  ggml_backend_buffer_t weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

struct SortformerSession : transcribe_session {
  SortformerSession() = default;
  ~SortformerSession() override;

  ggml_context* offline_ctx = nullptr;
  void* offline_mem = nullptr;
  backend::BackendSelection backends;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features;
  StreamState state;
};

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status load_embedded(const gguf_context* meta, ggml_context* weights, const char* prefix,
                                SortformerCore& core);
transcribe_status fold_batch_norm(std::vector<parakeet::ConformerBlockWeights>& blocks, int32_t d_model,
                                  ggml_backend_t backend, ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer);
transcribe_status fold_batch_norm(SortformerCore& core, ggml_backend_t backend, ggml_context*& out_ctx,
                                  ggml_backend_buffer_t& out_buffer);
transcribe_status read_hparams(const gguf_context* meta, HParams& hp);
transcribe_status bind_encoder_weights(ggml_context* ctx, const parakeet::ParakeetHParams& enc,
                                       parakeet::ParakeetWeights& w, const char* prefix);
transcribe_status bind_diar_weights(ggml_context* ctx, const HParams& hp, DiarWeights& w, const char* prefix);
void set_capability_defaults(transcribe_model& model);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
// The session's scheduler over the model's backends, made once.
transcribe_status ensure_scheduler(SortformerSession& s, const SortformerModel& m);
// Diagnostics with dumps on: the whole input through the encoder and the head
// in one graph, its stages dumped; the result does not use it.
transcribe_status offline_dump_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames);
bool accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind);
transcribe_status validate_run_ext(transcribe_session* s, const transcribe_run_params* params);

// The front end of a diariser: exact frame counts, no dither.
MelFrontendConfig frontend_config(const HParams& hp);

}  // namespace transcribe::sortformer
