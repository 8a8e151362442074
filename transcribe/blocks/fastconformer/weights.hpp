// The FastConformer encoder's weight table: handles into the model's weight
// context, bound and checked by name, type and shape before any data is read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "blocks/conformer.hpp"
#include "blocks/fastconformer/hparams.hpp"
#include "core/ggml_owner.hpp"
#include "core/weights.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::fastconformer {

struct ConformerBlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr, *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr, *linear_k_w = nullptr, *linear_k_b = nullptr;
  ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr, *linear_out_w = nullptr, *linear_out_b = nullptr;
  ggml_tensor* linear_pos_w = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr, *depthwise_w = nullptr, *depthwise_b = nullptr;
  ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr, *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr;
  ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  std::vector<ConformerBlockWeights> blocks;
};

// Names below one prefix (the embedded diariser's tensors), checked by the core binder.
struct Binder : gguf::TensorBinder {
  std::string prefix;

  ggml_tensor* bind(const std::string& name, gguf::TensorKind types, std::initializer_list<int64_t> ne) {
    return get((prefix + name).c_str(), types, ne);
  }
};

// The pre-encoder and block tensors bound under `prefix`: 1 for a null
// context, 4 at the first missing or mismatching tensor.
transcribe_status bind_encoder_weights(ggml_context* ctx, const HParams& hp, Weights& w,
                                       const char* prefix, const char* who);

// Folds each block's batch norm into a scale and a shift, new F32 tensors on
// `backend` in a context and buffer the caller keeps; 8 when they cannot be
// made or a statistic is not d_model F32 values (after a line naming `who`).
transcribe_status fold_batch_norm(std::vector<ConformerBlockWeights>& blocks, int32_t d_model, ggml_backend_t backend,
                                  ContextPtr& out_ctx, BufferPtr& out_buffer, const char* who);

// Takes t, stored in grouped rows, as grouped where it is a Q8_0 weight of a
// block's feed-forward or attention products, which read it so
// (kernels/q8_groups.hpp).
bool adopt_grouped_weight(const Weights& w, ggml_tensor* t);

// The shared builders' view of the tables.
conformer::PreEncodeWeights pre_encode_weights(const Weights& w);
conformer::LayerWeights layer_weights(const ConformerBlockWeights& b, const HParams& hp);

}  // namespace transcribe::fastconformer
