// Element and copy steps of the conformer's convolutions as nodes every thread
// of a node's team takes a share of: ggml's CPU backend computes a sigmoid and a
// ReLU on one thread, and an im2col of a single input channel; and chains of
// small element nodes and a transpose, each ended by a barrier, as one node.
// Each gives the bytes of the ggml nodes it stands for.
#pragma once

#include "ggml.h"

namespace transcribe::conformer {

// y [2D, T, N] contiguous, plus `bias` [2D] where not NULL: y[:D] * sigmoid(y[D:]),
// transposed to [T, D, N], as ggml_cont(ggml_permute(ggml_mul(a, ggml_sigmoid(b)), 1, 0, 2, 3))
// of the halves of ggml_add(y, bias).
ggml_tensor* glu_time_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias);

// c [T, D, N] contiguous: ((c + bias) * scale) + shift per channel (bias may be NULL; all
// three [D] F32), transposed to [D, T, N], as ggml's add, mul and add, then ggml_cont of
// the permuted result.
ggml_tensor* norm_feature_major(ggml_context* ctx, ggml_tensor* c, ggml_tensor* bias, ggml_tensor* scale,
                                ggml_tensor* shift);

// ggml_relu of a contiguous F32 tensor.
ggml_tensor* relu_shared(ggml_context* ctx, ggml_tensor* x);

// ggml_im2col(w, x, s, s, p, p, 1, 1, true, F32) of a contiguous F32 x [W, H, C, N].
ggml_tensor* im2col_shared(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int32_t stride, int32_t pad);

}  // namespace transcribe::conformer
