// Parakeet's encoder graph: the FastConformer encoder with the speaker kernels
// after its pre-encoder, the multi-talker frame gather, and the prompt network
// over its output.
#pragma once

#include <cstdint>

#include "blocks/fastconformer/encoder.hpp"
#include "ggml.h"
#include "parakeet/hparams.hpp"
#include "parakeet/weights.hpp"

namespace transcribe::parakeet {

// The FastConformer graph's handles and the inputs Parakeet adds to it.
struct EncoderGraph : fastconformer::EncoderGraph {
  ggml_tensor* keep_in = nullptr;      // "mt_keep.in": the frames a multi-talker run keeps
  ggml_tensor* spk_mask_in = nullptr;  // the speaker kernels' masks
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* prompt_in = nullptr;    // the one-hot prompt
  ggml_tensor* prompted = nullptr;     // "enc.prompted"
};

// What one encoder graph is built for.
struct EncoderBuild {
  int32_t n_mel_frames = 0;
  int32_t kv_type = 0;           // 0 F32, 1 F16, 43 automatic (fastconformer::kv_type_for)
  const char* device = nullptr;  // the device description the kernel switches read
  const fastconformer::ChunkGeometry* geometry = nullptr;  // a buffered window's; null: the whole input
  int32_t batch = 1;
  bool batch_masks = false;  // padding masks for utterances of unequal length
  // One utterance only: the speaker masks are inputs, and for n_keep >= 1 only
  // the frames "mt_keep.in" names are kept.
  bool multitalker = false;
  int32_t n_keep = 0;
  bool blas_products = false;  // the products through the platform's sgemm
};

void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                         const EncoderBuild& b);

// Layer-0 speaker kernels on the subsampled frames; masks may be null.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w, ggml_tensor* spk,
                                    ggml_tensor* bg);

// "enc.prompted": the prompt network over the output and the one-hot prompt.
ggml_tensor* prompt_projection(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* one_hot);

}  // namespace transcribe::parakeet
