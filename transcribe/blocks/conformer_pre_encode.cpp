// The FastConformer subsampling front: three stride-2 2-D convolutions
// (eight-fold in time and frequency), flattened and projected to d_model.
#include <string>

#include "blocks/conformer.hpp"
#include "blocks/conformer_ops.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "kernels/blas_product.hpp"
#include "transcribe.h"

namespace transcribe::conformer {

namespace {

struct Namer {
  const char* prefix;
  ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
    if (prefix == nullptr || t == nullptr) return t;
    // ggml keeps 63 characters of a name.
    const std::string name = std::string(prefix) + "." + stage;
    ggml_set_name(t, name.substr(0, GGML_MAX_NAME - 1).c_str());
    return t;
  }
};

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b == nullptr) return x;
  return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
}

// The valid-frame mask [1, T, 1, N] multiplied in, stored in its slot.
ggml_tensor* apply_valid_mask(ggml_context* ctx, ggml_tensor* x, ggml_tensor** slots, int i, const char* name) {
  if (slots == nullptr) return x;
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
  ggml_set_name(m, name);
  ggml_set_input(m);
  slots[i] = m;
  return ggml_mul(ctx, x, m);
}

ggml_tensor* depthwise(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int pad, bool direct) {
  if (direct) {
    ggml_tensor* k = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, k, x, 2, 2, pad, pad, 1, 1);
  }
  return graph::conv2d_dw_im2col(ctx, w, x, 2, 2, pad, pad, 1, 1);
}

// graph::conv2d with the product of an F32 kernel through the BLAS, in F32 as well.
ggml_tensor* conv2d(bool blas, ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride, int32_t pad) {
  if (!blas || weight->type != GGML_TYPE_F32 || !graph::in_host_memory(weight))
    return graph::conv2d(ctx, weight, x, stride, stride, pad, pad, 1, 1);
  // ggml's im2col shares the input channels out over the threads: the first convolution has one.
  ggml_tensor* cols = ggml_is_contiguous(x) && x->type == GGML_TYPE_F32
                          ? im2col_shared(ctx, weight, x, stride, pad)
                          : ggml_im2col(ctx, weight, x, stride, stride, pad, pad, 1, 1, true, GGML_TYPE_F32);
  const int64_t k = cols->ne[0], w_out = cols->ne[1], h_out = cols->ne[2], n = cols->ne[3];
  const int64_t c_out = weight->ne[3];
  // The columns take the weight's place: [C_out, k] x [W_out H_out N, k]^T, as ggml_mul_mat(cols, kernel).
  ggml_tensor* prod = graph::blas_linear(ctx, ggml_reshape_2d(ctx, cols, k, w_out * h_out * n), nullptr,
                                         ggml_reshape_2d(ctx, weight, k, c_out));
  prod = ggml_reshape_4d(ctx, prod, w_out, h_out, n, c_out);
  return ggml_cont(ctx, ggml_permute(ctx, prod, 0, 1, 3, 2));
}

// ggml computes a ReLU on one thread of the node's team; the front's are its largest tensors.
ggml_tensor* relu(bool shared, ggml_context* ctx, ggml_tensor* x) {
  return shared && ggml_is_contiguous(x) && x->type == GGML_TYPE_F32 ? relu_shared(ctx, x) : ggml_relu(ctx, x);
}

}  // namespace

ggml_tensor* causal_pad_2d(bool causal, ggml_context* ctx, ggml_tensor* x) {
  if (!causal) return x;
  return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* features,
                              const uint8_t* flags, const char* prefix, const char* family,
                              ggml_tensor** mask_slots, bool blas) {
  const Namer name{prefix};
  const bool direct_dw = flags != nullptr && flags[kPreFlagDirectDw] != 0;
  const bool causal = flags != nullptr && flags[kPreFlagCausal] != 0;
  const int pad = causal ? 0 : 1;
  const bool shared = blas && graph::in_host_memory(w.conv0_w);

  ggml_tensor* x = name(ggml_cont(ctx, ggml_permute(ctx, features, 1, 0, 2, 3)), "mel_t");  // [F, T, 1, N]
  x = conv2d(blas, ctx, w.conv0_w, causal_pad_2d(causal, ctx, x), 2, pad);
  x = name(add_bias(ctx, x, w.conv0_b), "conv0");
  x = name(relu(shared, ctx, x), "relu0");
  x = apply_valid_mask(ctx, x, mask_slots, 0, "pre_encode.valid_mask.s1");

  x = depthwise(ctx, w.conv2_w, causal_pad_2d(causal, ctx, x), pad, direct_dw);
  x = name(add_bias(ctx, x, w.conv2_b), "conv2");
  x = name(add_bias(ctx, conv2d(blas, ctx, w.conv3_w, x, 1, 0), w.conv3_b), "conv3");
  x = name(relu(shared, ctx, x), "relu3");
  x = apply_valid_mask(ctx, x, mask_slots, 1, "pre_encode.valid_mask.s2");

  x = depthwise(ctx, w.conv5_w, causal_pad_2d(causal, ctx, x), pad, direct_dw);
  x = name(add_bias(ctx, x, w.conv5_b), "conv5");
  x = name(add_bias(ctx, conv2d(blas, ctx, w.conv6_w, x, 1, 0), w.conv6_b), "conv6");
  x = name(relu(shared, ctx, x), "relu6");
  x = apply_valid_mask(ctx, x, mask_slots, 2, "pre_encode.valid_mask.s3");

  const int64_t F = x->ne[0], T = x->ne[1], C = x->ne[2], N = x->ne[3];
  if (w.out_w != nullptr && F * C != w.out_w->ne[0]) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               family != nullptr ? family : "conformer", static_cast<long long>(F * C),
               static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  x = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F, C, T, N]
  x = name(ggml_cont(ctx, x), "flat_pre");
  x = name(ggml_reshape_3d(ctx, x, F * C, T, N), "flat");
  x = name(graph::linear_through(blas, ctx, w.out_w, nullptr, x), "linear");
  if (w.out_b != nullptr) x = ggml_add(ctx, x, w.out_b);
  return name(x, "out");
}

}  // namespace transcribe::conformer
