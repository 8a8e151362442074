// Parakeet's weight table: the FastConformer encoder's and its own heads' (the
// LSTM predictor and joint, or the CTC head), the prompt network and the
// speaker kernels, bound and checked by name, type and shape.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/fastconformer/weights.hpp"
#include "ggml.h"
#include "parakeet/hparams.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

struct LstmLayerWeights {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct SpeakerKernelWeights {
  int32_t layer = 0;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  bool has_bg = false;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights : fastconformer::Weights {
  ggml_tensor* pred_embed = nullptr;
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *prompt0_w = nullptr, *prompt0_b = nullptr, *prompt2_w = nullptr, *prompt2_b = nullptr;
  std::vector<SpeakerKernelWeights> spk_kernels;
};

// 1 for a null context; 4 at the first missing or mismatching tensor.
// `prefix` goes before every name. Writes hp.ctc_classes for a CTC head.
transcribe_status bind_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w, const char* prefix = "",
                               const char* who = "parakeet");

}  // namespace transcribe::parakeet
