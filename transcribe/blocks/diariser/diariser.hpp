// The Sortformer speaker diariser network: hyper-parameters, weights and the
// record shared by Sortformer files and Parakeet files that embed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/diariser/stream.hpp"
#include "blocks/fastconformer/hparams.hpp"
#include "blocks/fastconformer/weights.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::diariser {

// The front end in MelKeys (no type, band, padding or centring read).
struct HParams : MelKeys {
  int32_t max_speakers = 0, frame_hop = 0;
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_feat_in = 0, enc_pos_emb_max_len = 0;
  std::string enc_conv_norm_type;
  int32_t tf_n_layers = 0, tf_d_model = 0, tf_n_heads = 0, tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  // The offline model divides its input by (its largest sample + 0.001) before the front end.
  bool peak_normalize = false;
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
struct Network {
  HParams hparams;
  fastconformer::HParams encoder;
  fastconformer::Weights encoder_weights;
  DiarWeights diar;
};

transcribe_status load_embedded(const gguf_context* meta, ggml_context* weights, const char* prefix,
                                Network& core);
transcribe_status fold_batch_norm(std::vector<fastconformer::ConformerBlockWeights>& blocks, int32_t d_model,
                                  ggml_backend_t backend, ContextPtr& out_ctx, BufferPtr& out_buffer);
transcribe_status fold_batch_norm(Network& core, ggml_backend_t backend, ContextPtr& out_ctx, BufferPtr& out_buffer);
transcribe_status read_hparams(const gguf_context* meta, HParams& hp);
transcribe_status bind_encoder_weights(ggml_context* ctx, const fastconformer::HParams& enc,
                                       fastconformer::Weights& w, const char* prefix);
transcribe_status bind_diar_weights(ggml_context* ctx, const HParams& hp, DiarWeights& w, const char* prefix);
// The encoder's geometry from the diariser's keys.
void fill_encoder(const HParams& hp, fastconformer::HParams& e);
// The front end of a diariser: exact frame counts, no dither.
MelFrontendConfig frontend_config(const HParams& hp);

}  // namespace transcribe::diariser
