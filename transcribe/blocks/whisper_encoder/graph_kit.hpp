// The small pieces every Whisper graph is made of: projections, the
// attention core on split heads, the feed-forward part, and named inputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/encdec.hpp"
#include "ggml.h"

namespace transcribe::whisper_encoder::kit {

// The checked graph, the full-precision product, the projection and the named
// input are the encoder-decoder blocks' own.
using encdec::input;
using encdec::linear;
using encdec::matmul;
using encdec::new_graph;

// x + b; a null bias adds nothing.
ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b);
// Names t; with `mark` it is also kept alive for dumps.
ggml_tensor* named(ggml_tensor* t, const char* name, bool mark);

float attention_scale(int32_t D, int32_t H);

// [D, T] projection to [d_head, T, H].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int32_t H, int32_t D);

// Q [d_head, T_q, H], K and V [d_head, keys, H] -> [d_head, H, T_q].
// `contiguous` copies views first, for inputs that are permuted projections.
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash, bool contiguous);

// Attention result [d_head, H, ...] back to [D, T], then the output projection.
ggml_tensor* project_out(ggml_context* ctx, ggml_tensor* attn, ggml_tensor* out_w, ggml_tensor* out_b, int32_t D);

// fc2 · gelu(fc1 · x + b1) + b2.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                          ggml_tensor* fc2_w, ggml_tensor* fc2_b);

// The first rows of a table, always through a view so that the model's own
// tensor is never renamed.
ggml_tensor* first_rows(ggml_context* ctx, ggml_tensor* table, int64_t rows);

}  // namespace transcribe::whisper_encoder::kit
