// The Moonshine compute graphs. Each builder works in a fresh no-allocation
// context, names its inputs and hands back what its caller uploads and reads;
// a missing graph means the builder refused (it logged why).
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/encdec_decoder_graphs.hpp"
#include "ggml.h"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {

struct EncoderGraph {
  ggml_tensor* audio = nullptr;  // F32 [n_samples]
  ggml_tensor* pos = nullptr;    // I32 [T_enc]
  ggml_tensor* output = nullptr;  // [D, T_enc]
  int32_t T_enc = 0;
  ggml_cgraph* graph = nullptr;
  ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
  std::vector<ggml_tensor*> layers;
};

// Frames of the conv stem for n samples; 0 when the input is too short.
int32_t encoder_frames(const HParams& hp, int64_t n_samples);

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_samples, bool flash);
// The decoder graphs' view of the weights: the head is the token embedding.
encdec::DecoderStack decoder_stack(const Weights& w, const HParams& hp);

}  // namespace transcribe::moonshine
