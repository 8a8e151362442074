// Relative-position multi-head self-attention of the conformer block.
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/conformer.hpp"
#include "blocks/graph.hpp"
#include "kernels/blas_product.hpp"

namespace transcribe::conformer {

namespace {

// n columns of -inf along dimension 0, shaped like t otherwise.
ggml_tensor* hidden_columns(ggml_context* ctx, ggml_tensor* t, int64_t n) {
  // F32 matches the type of the position scores, as ggml_concat needs. After the softmax these
  // columns carry zero weight.
  ggml_tensor* c = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, t->ne[1], t->ne[2], t->ne[3]);
  return ggml_fill(ctx, c, -std::numeric_limits<float>::infinity());
}

// Widens the window's position scores to the full 2 T_q - 1 distances.
ggml_tensor* shape_limited_context(ggml_context* ctx, ggml_tensor* bd, int64_t T_q, int32_t left, int32_t right) {
  // The window has left + 1 + right columns. With T_q 10, left 4 and right 2 there are 7: 5 hidden
  // columns go in front and 7 behind, which makes 19 = 2 * 10 - 1.
  const int64_t c_l = (T_q - 1) - left;
  if (c_l > 0) {
    bd = ggml_concat(ctx, hidden_columns(ctx, bd, c_l), bd, 0);
  } else if (c_l < 0) {
    // The window reaches further than the sequence is long, so the surplus leading columns are
    // skipped by the view's offset. With T_q 4 and left 6, c_l is -3 and three columns go.
    bd = ggml_view_4d(ctx, bd, bd->ne[0] + c_l, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                      static_cast<size_t>(-c_l) * bd->nb[0]);
    bd = ggml_cont(ctx, bd);
  }
  const int64_t c_r = (T_q - 1) - right;
  if (c_r > 0) {
    bd = ggml_concat(ctx, bd, hidden_columns(ctx, bd, c_r), 0);
  } else if (c_r < 0) {
    bd = ggml_view_4d(ctx, bd, bd->ne[0] + c_r, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3], 0);
    bd = ggml_cont(ctx, bd);
  }
  return bd;
}

// In automatic mode, any key weight that is not F32, quantised ones included, leads to F16 keys
// and values. Otherwise the configured number is used directly as a ggml type.
ggml_type flash_kv_type(const BlockConfig& cfg, const LayerWeights& w) {
  if (cfg.flash_kv_type == kFlashKvAuto) {
    return w.wk != nullptr && w.wk->type != GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  }
  return static_cast<ggml_type>(cfg.flash_kv_type);
}

}  // namespace

ggml_tensor* build_rel_pos_attention(ggml_context* ctx, ggml_tensor* x_kv, ggml_tensor* pos_emb, const LayerWeights& w,
                                     const BlockConfig& cfg, ggml_tensor* x_q, ggml_tensor* k_all, ggml_tensor* v_all) {
  const int64_t D = cfg.d_model;
  const int64_t H = cfg.n_head;
  // n_head must divide d_model, because the heads are merged back to exactly D at the end.
  const int64_t hd = D / H;
  const int64_t N = x_kv->ne[2];
  const bool cached_kv = k_all != nullptr && v_all != nullptr;
  // Three cases follow: keys and values handed in with queries from x_kv, separate queries from
  // x_q, or the square case where everything comes from x_kv.
  const bool square = !cached_kv && (x_q == nullptr || x_q == x_kv);
  ggml_tensor* xq = cached_kv || square ? x_kv : x_q;
  const int64_t T_q = xq->ne[1];
  const int64_t T_kv = cached_kv ? k_all->ne[1] : x_kv->ne[1];
  ggml_tensor* pos = cfg.pos_proj != nullptr ? cfg.pos_proj : pos_emb;
  if (!square) {
    // Each query-key distance needs one encoding: 4 queries against 10 keys span 13 distances.
    // Dimension 1 is the length both in raw encodings and in projected ones, so one test serves
    // both.
    const int64_t want = T_q + T_kv - 1;
    if (pos == nullptr || pos->ne[1] != want) {
      std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                   static_cast<long long>(pos != nullptr ? pos->ne[1] : 0), static_cast<long long>(want));
      return nullptr;
    }
  }

  // Weights in host memory: the graph's products run on the CPU, the position scores too.
  const bool blas = cfg.blas_products != 0 && graph::in_host_memory(w.wq);
  ggml_tensor* q = graph::linear_through(blas, ctx, w.wq, w.bq, xq);
  ggml_tensor* k = cached_kv ? k_all : graph::linear_through(blas, ctx, w.wk, w.bk, x_kv);
  ggml_tensor* v = cached_kv ? v_all : graph::linear_through(blas, ctx, w.wv, w.bv, x_kv);
  ggml_tensor* p = cfg.pos_proj;
  if (p == nullptr) {
    p = graph::linear_through(blas, ctx, w.linear_pos, nullptr, pos_emb);
    // Becomes [hd, P, H, 1], the layout a ready-made cfg.pos_proj must also have. The last
    // dimension of 1 lets one projection serve the whole batch.
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, hd, H, p->ne[1], 1), 0, 2, 1, 3));
  }

  q = ggml_reshape_4d(ctx, q, hd, H, T_q, N);
  // The biases are [head_dim, n_head], so they must be added before the permute, while heads are
  // still dimension 1. q_u scores content and q_v scores position.
  ggml_tensor* q_u = ggml_permute(ctx, ggml_add(ctx, q, w.pos_bias_u), 0, 2, 1, 3);
  ggml_tensor* q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, w.pos_bias_v), 0, 2, 1, 3));
  k = ggml_permute(ctx, ggml_reshape_4d(ctx, k, hd, H, T_kv, N), 0, 2, 1, 3);
  v = ggml_permute(ctx, ggml_reshape_4d(ctx, v, hd, H, T_kv, N), 0, 2, 1, 3);

  ggml_tensor* bd = blas && graph::blas_batched_fits(p, q_v) ? graph::blas_linear(ctx, p, nullptr, q_v)
                                                              : ggml_mul_mat(ctx, p, q_v);  // [P, T_q, H, N]
  if (cfg.att_mask_mode != 1 && cfg.att_context_left >= 0 && cfg.att_context_right >= 0) {
    bd = shape_limited_context(ctx, bd, T_q, cfg.att_context_left, cfg.att_context_right);
  }
  bd = graph::rel_shift(ctx, bd);
  // After the shift only the first T_kv columns belong to real keys; in the square case this cuts
  // 2 T - 1 columns down to T.
  bd = ggml_view_4d(ctx, bd, T_kv, T_q, H, N, bd->nb[1], bd->nb[2], bd->nb[3], 0);
  if (cfg.att_mask_mode == 1 && cfg.att_mask != nullptr) bd = ggml_add(ctx, bd, cfg.att_mask);
  if (cfg.att_pad_mask != nullptr) bd = ggml_add(ctx, bd, cfg.att_pad_mask);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  ggml_tensor* out = nullptr;
  if (blas && square && N == 1 && graph::blas_attention_fits(q_u, k, v, bd)) {
    out = graph::blas_attention(ctx, q_u, k, v, scale, bd);  // [D, T_q]
  } else if (square && cfg.use_flash) {
    // Flash attention adds its mask after scaling the query-key products, so the position scores
    // travel as the mask and must be scaled beforehand. The result is scale * (q k + bd), as in
    // the explicit path.
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, ggml_cont(ctx, bd), scale), GGML_TYPE_F16);
    const ggml_type kv = flash_kv_type(cfg, w);
    ggml_tensor* kf = kv == GGML_TYPE_F32 ? ggml_cont(ctx, k) : ggml_cast(ctx, k, kv);
    ggml_tensor* vf = kv == GGML_TYPE_F32 ? ggml_cont(ctx, v) : ggml_cast(ctx, v, kv);
    out = ggml_flash_attn_ext(ctx, q_u, kf, vf, mask, scale, 0.0f, 0.0f);  // [hd, H, T_q, N]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    // Here the position scores are added unscaled, because the softmax below scales the whole sum.
    // Rectangular and cached calls always come this way.
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, k, q_u), bd);  // [T_kv, T_q, H, N]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_kv, hd, H, N]
    out = ggml_mul_mat(ctx, vt, probs);                                    // [hd, T_q, H, N]
    // Puts the heads next to head_dim again, so the reshape below joins them into D without mixing
    // frames.
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
  }
  out = ggml_reshape_3d(ctx, out, D, T_q, N);
  return graph::linear_through(blas, ctx, w.wo, w.bo, out);
}

}  // namespace transcribe::conformer
