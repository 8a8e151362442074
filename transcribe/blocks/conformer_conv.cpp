// Feed-forward and convolution modules of the conformer block.
#include "blocks/conformer.hpp"
#include "blocks/conformer_ops.hpp"
#include "blocks/graph.hpp"
#include "kernels/blas_product.hpp"

namespace transcribe::conformer {

namespace {

ggml_tensor* pointwise_direct(ggml_context* ctx, ggml_tensor* w, int64_t c_in, int64_t c_out, ggml_tensor* x,
                              bool blas) {
  ggml_tensor* w2 = ggml_reshape_2d(ctx, w, c_in, c_out);
  if (blas && graph::blas_product_fits(w2, x)) return graph::blas_linear(ctx, w2, nullptr, x);
  ggml_tensor* y = ggml_mul_mat(ctx, w2, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

// The last n frames (dimension 0) of x, copied into `out` within `graph`.
void save_tail_frames(ggml_context* ctx, ggml_tensor* x, int64_t n, ggml_tensor* out, ggml_cgraph* graph) {
  ggml_tensor* tail =
      ggml_view_3d(ctx, x, n, x->ne[1], x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(x->ne[0] - n) * x->nb[0]);
  ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
}

}  // namespace

ggml_tensor* build_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, bool blas) {
  ggml_tensor* h = graph::layer_norm(ctx, x, norm_w, norm_b);
  h = blas ? graph::linear_through(true, ctx, w2, b2, ggml_silu(ctx, graph::linear_through(true, ctx, w1, b1, h)))
           : graph::feed_forward_silu(ctx, h, w1, b1, w2, b2);
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

namespace {

// Where the CPU computes the graph, the nodes after each product of the module, up to a
// transpose, are one node that all threads share: ggml computes a sigmoid on one thread of
// the node's team, and each small node ends at a barrier.
bool one_node(const BlockConfig& cfg, const ggml_tensor* w, const ggml_tensor* x) {
  return cfg.blas_products && graph::in_host_memory(w) && ggml_is_contiguous(x) && x->type == GGML_TYPE_F32;
}

bool f32_vector(const ggml_tensor* v, int64_t n) {
  return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == n &&
                          graph::in_host_memory(v));
}

// y [2D, T, N] plus its bias: its first half gated by the sigmoid of its second, as [T, D, N].
ggml_tensor* gate_time_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, bool one) {
  if (one && f32_vector(bias, y->ne[0])) return glu_time_major(ctx, y, bias);
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  const int64_t D = y->ne[0] / 2, T = y->ne[1], N = y->ne[2];
  ggml_tensor* a = ggml_view_3d(ctx, y, D, T, N, y->nb[1], y->nb[2], 0);
  ggml_tensor* b = ggml_view_3d(ctx, y, D, T, N, y->nb[1], y->nb[2], static_cast<size_t>(D) * y->nb[0]);
  return ggml_cont(ctx, ggml_permute(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, b)), 1, 0, 2, 3));
}

}  // namespace

ggml_tensor* build_conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockConfig& cfg) {
  const int64_t D = cfg.d_model;
  const int64_t T = x->ne[1];
  const int64_t N = x->ne[2];
  const int32_t K = cfg.conv_kernel;
  int32_t pad_l = cfg.conv_pad_left;
  int32_t pad_r = cfg.conv_pad_right;
  if (pad_l < 0 || pad_r < 0) pad_l = pad_r = (K - 1) / 2;

  ggml_tensor* g = nullptr;
  if (cfg.direct_pw) {
    ggml_tensor* y = pointwise_direct(ctx, w.pw1_w, D, 2 * D, x, cfg.blas_products);  // [2D, T, N]
    g = gate_time_major(ctx, y, w.pw1_b, one_node(cfg, w.pw1_w, y));  // [T, D, N]
  } else {
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    ggml_tensor* y = graph::conv1d_im2col(ctx, w.pw1_w, xt, 1, 0, 1);  // [T, 2D, N]
    if (w.pw1_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * D));
    ggml_tensor* a = ggml_view_3d(ctx, y, T, D, N, y->nb[1], y->nb[2], 0);
    ggml_tensor* b = ggml_view_3d(ctx, y, T, D, N, y->nb[1], y->nb[2], static_cast<size_t>(D) * y->nb[1]);
    g = ggml_cont(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, b)));
  }
  if (cfg.conv_valid_mask != nullptr) g = ggml_mul(ctx, g, cfg.conv_valid_mask);

  int32_t pad = pad_r;
  if (cfg.conv_cache_in != nullptr) {
    // A streamed chunk takes its left context from the frames before it, however
    // the padding is split; the cache may hold more frames than that context.
    const int64_t held = cfg.conv_cache_in->ne[0];
    ggml_tensor* all = ggml_concat(ctx, cfg.conv_cache_in, g, 0);
    if (cfg.conv_cache_out != nullptr && cfg.graph != nullptr)
      save_tail_frames(ctx, all, cfg.conv_cache_out->ne[0], cfg.conv_cache_out, cfg.graph);
    if (held > pad_l) {
      g = ggml_cont(ctx, ggml_view_3d(ctx, all, pad_l + T, D, N, all->nb[1], all->nb[2],
                                      static_cast<size_t>(held - pad_l) * all->nb[0]));
    } else {
      g = held < pad_l ? ggml_pad_ext(ctx, all, static_cast<int>(pad_l - held), 0, 0, 0, 0, 0, 0, 0) : all;
    }
    if (pad_r > 0) g = ggml_pad_ext(ctx, g, 0, pad_r, 0, 0, 0, 0, 0, 0);
    pad = 0;
  } else if (pad_l != pad_r) {
    if (pad_l > 0) g = ggml_pad_ext(ctx, g, pad_l, 0, 0, 0, 0, 0, 0, 0);
    if (pad_r > 0) g = ggml_pad_ext(ctx, g, 0, pad_r, 0, 0, 0, 0, 0, 0);
    pad = 0;
  }

  ggml_tensor* c = nullptr;
  if (cfg.direct_dw) {
    ggml_tensor* k = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
    k = ggml_reshape_4d(ctx, k, K, 1, 1, D);
    ggml_tensor* xr = ggml_reshape_4d(ctx, g, g->ne[0], 1, D, N);
    c = ggml_conv_2d_dw_direct(ctx, k, xr, 1, 1, pad, 0, 1, 1);
    c = ggml_reshape_3d(ctx, c, c->ne[0], D, N);
  } else {
    c = graph::depthwise_conv1d(ctx, w.dw_w, g, 1, pad, 1);
  }
  if (cfg.direct_pw && cfg.conv_norm_kind != 1 && one_node(cfg, w.pw2_w, c) && f32_vector(w.dw_b, D) &&
      f32_vector(w.bn_scale, D) && f32_vector(w.bn_shift, D) && w.bn_scale != nullptr && w.bn_shift != nullptr) {
    // SiLU goes element by element, so it may as well follow the transpose.
    c = ggml_silu(ctx, norm_feature_major(ctx, c, w.dw_b, w.bn_scale, w.bn_shift));  // [D, T, N]
    c = pointwise_direct(ctx, w.pw2_w, D, D, c, cfg.blas_products);
    if (w.pw2_b != nullptr) c = ggml_add(ctx, c, w.pw2_b);
    return c;
  }
  if (w.dw_b != nullptr) c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.dw_b, 1, D));

  if (cfg.conv_norm_kind == 1) {
    c = ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3));
    c = graph::layer_norm(ctx, c, w.conv_ln_w, w.conv_ln_b);
    c = ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3));
  } else {
    c = graph::apply_batch_norm(ctx, c, w.bn_scale, w.bn_shift);
  }
  c = ggml_silu(ctx, c);

  if (cfg.direct_pw) {
    c = ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3));  // [D, T, N]
    c = pointwise_direct(ctx, w.pw2_w, D, D, c, cfg.blas_products);
    if (w.pw2_b != nullptr) c = ggml_add(ctx, c, w.pw2_b);
    return c;
  }
  c = graph::conv1d_im2col(ctx, w.pw2_w, c, 1, 0, 1);
  if (w.pw2_b != nullptr) c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.pw2_b, 1, D));
  return ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3));
}

}  // namespace transcribe::conformer
