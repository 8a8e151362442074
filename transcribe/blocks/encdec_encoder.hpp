// Pieces both Moonshine encoders end their layers and their graph with.
#pragma once

#include "blocks/encdec_records.hpp"
#include "ggml.h"

namespace transcribe::encdec {

// x plus the layer's feed-forward of its normalised x: fc2 · gelu(fc1 · h + b1) + b2.
ggml_tensor* encoder_feed_forward(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& L);

// The graph that computes `output`, marked as such; null, with a log line
// starting with `who`, when the context has no room for it.
ggml_cgraph* encoder_graph(ggml_context* ctx, ggml_tensor* output, const char* who);

}  // namespace transcribe::encdec
