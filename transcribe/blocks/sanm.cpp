/*
 * Builds the graph nodes of one encoder layer. The normed input is projected to queries, keys and
 * values in a single product; the values go both to the attention heads and to a convolution over
 * time, and the two results are summed before the feed-forward part. Nodes are only added to the
 * caller's context here, and the weights must already be bound.
 */
#include "blocks/sanm.hpp"

#include <cmath>

#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"

namespace transcribe::sanm {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-12f), weight);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

// The mask zeroes padded frames before the convolution, so they cannot leak into their neighbours,
// while the residual adds the unmasked v. The padding keeps T only for an odd kernel: 11 pads 5 on
// each side, but 10 would pad 4, give T - 1 frames and break the reshape to v's shape.
ggml_tensor* build_fsmn(ggml_context* ctx, ggml_tensor* v, ggml_tensor* fsmn_w, int32_t kernel, ggml_tensor* mask) {
  ggml_tensor* vm = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
  const int64_t d = v->ne[0], T = v->ne[1], N = v->ne[2];
  ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, vm, d, T, N), 1, 0, 2, 3));  // [T, d, N]
  ggml_tensor* y = graph::depthwise_conv1d(ctx, fsmn_w, t, 1, (kernel - 1) / 2, 1);               // [T, d, N]
  y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));                                            // [d, T, N]
  return ggml_add(ctx, ggml_reshape(ctx, y, v), v);
}

ggml_tensor* build_self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& c) {
  const int64_t T = x->ne[1], N = x->ne[2];
  // The width comes from the output projection, because x is d_in wide in the first layer. The
  // head reshapes need n_head * hd == d.
  const int64_t d = w.attn_out_w->ne[1];
  const int32_t hd = c.d_att / c.n_head;
  ggml_tensor* qkv = encdec::linear(ctx, w.qkv_w, w.qkv_b, x);  // [3d, T, N]
  auto part = [&](int64_t i) {
    // The offset is in bytes of F32: with d = 512, keys start at 2048 and values at 4096.
    return ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, T, N, qkv->nb[1], qkv->nb[2], static_cast<size_t>(i * d) * 4));
  };
  ggml_tensor* q = part(0);
  ggml_tensor* k = part(1);
  ggml_tensor* v = part(2);
  ggml_tensor* memory = build_fsmn(ctx, v, w.fsmn_w, c.fsmn_kernel, c.fsmn_mask);
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, c.n_head, T, N), 0, 2, 1, 3));
  };
  q = heads(q);
  k = heads(k);
  v = heads(v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out = nullptr;
  if (c.use_flash && c.att_mask == nullptr) {
    out = ggml_cont(ctx, ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f));  // [hd, heads, T, N]
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [T, T, heads, N]
    // The softmax scales the mask along with the scores; -1e30 stays large enough to give padded
    // keys zero weight.
    if (c.att_mask != nullptr) s = ggml_add(ctx, s, c.att_mask);
    s = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    // Values become [T, hd, heads, N] so that the product sums over keys; its [hd, T, heads, N]
    // result is then permuted to the layout of the flash branch.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
  }
  out = ggml_reshape_3d(ctx, out, d, T, N);
  return ggml_add(ctx, encdec::linear(ctx, w.attn_out_w, w.attn_out_b, out), memory);
}

ggml_tensor* build_feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w) {
  return encdec::linear(ctx, w.fc2_w, w.fc2_b, ggml_relu(ctx, encdec::linear(ctx, w.fc1_w, w.fc1_b, x)));
}

ggml_tensor* build_encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& c) {
  ggml_tensor* x1 = ggml_add(ctx, x, build_self_attention(ctx, layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b), w, c));
  return ggml_add(ctx, x1, build_feed_forward(ctx, layer_norm(ctx, x1, w.norm_ffn_w, w.norm_ffn_b), w));
}

// The attention output is d wide and x is d_in wide, so they cannot be added; the feed-forward
// residual, d wide on both sides, stays.
ggml_tensor* build_first_encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& c) {
  ggml_tensor* a = build_self_attention(ctx, layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b), w, c);
  return ggml_add(ctx, a, build_feed_forward(ctx, layer_norm(ctx, a, w.norm_ffn_w, w.norm_ffn_b), w));
}

}  // namespace transcribe::sanm
