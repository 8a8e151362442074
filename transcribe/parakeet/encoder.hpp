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

// The whole-input graph; `multitalker` (one utterance only) takes the speaker
// masks as inputs and, for n_keep >= 1, keeps only the frames "mt_keep.in" names.
void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const ParakeetWeights& w,
                         const ParakeetHParams& hp, int32_t n_mel_frames, int32_t kv_type, const char* device,
                         const fastconformer::ChunkGeometry* geometry, int32_t batch, bool batch_masks,
                         bool multitalker, int32_t n_keep, bool blas_products = false);

// Layer-0 speaker kernels on the subsampled frames; masks may be null.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w, ggml_tensor* spk,
                                    ggml_tensor* bg);

// "enc.prompted": the prompt network over the output and the one-hot prompt.
ggml_tensor* prompt_projection(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* one_hot);

}  // namespace transcribe::parakeet
