// Pieces both Moonshine families build their transformers from: the
// per-graph metadata context, checked graph creation, projections at full
// precision, partial rotary embedding, the attention core with head padding
// and the gated SiLU feed-forward.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ggml_owner.hpp"
#include "ggml.h"

namespace transcribe::encdec {

// A no-allocation context that holds the tensors and graph of one computation.
using GraphCtx = ComputeContext;

// Frees the previous context and makes one with `bytes` of metadata room;
// false when that memory cannot be had.
bool reset_graph_ctx(GraphCtx& g, size_t bytes);

// ggml aborts when a context runs out of room, so the room is checked first; null then.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes);

// w · x, at full precision when the weight is half precision.
ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);
// w · x + b; a null bias adds nothing.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// A graph input: named and marked for upload.
ggml_tensor* input(ggml_tensor* t, const char* name);

// The rotated share of a head: floor(hd * factor) rounded down to even.
int32_t rotary_dims(int32_t hd, float factor);
// Head width padded to a multiple of m (m < 1: no padding).
int32_t padded_head(int32_t hd, int32_t m);

// Rotary embedding of the first n_rot elements of every head of x [hd, H, T]
// (adjacent pairs), positions I32 [T]; n_rot 0 leaves x as it is.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t n_rot, float theta);

// Zero-pads dimension 0 of an F32 (contiguous) copy of t to `width`. `strided`
// pads an F32 view as it lies, one node less: the CPU backend reads the source
// of a pad at any stride, other backends may not.
ggml_tensor* pad_head(ggml_context* ctx, ggml_tensor* t, int32_t width, bool strided = false);

// Scaled dot-product attention. q [hd, Tq, H, N], k and v [hd, Tk, H, N]
// (views allowed); mask [Tk, Tq, 1, N] or null. Heads are zero-padded to
// hd_pad when it is wider (keys and values that already are F32 of that width
// are taken as they are), the scale stays 1/sqrt(hd). Returns [hd·H, Tq, N].
// `strided` pads the queries as pad_head does.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       int32_t hd, int32_t hd_pad, bool flash, bool strided = false);

// fc2 · (silu(gate) ⊙ value) + b2, where value and gate are the first and
// second `half` rows of fc1 · x + b1.
ggml_tensor* build_gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                             ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t half);

}  // namespace transcribe::encdec
