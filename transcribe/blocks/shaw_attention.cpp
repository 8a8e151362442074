#include "blocks/shaw_attention.hpp"

#include <cmath>

#include "blocks/encdec.hpp"
#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe::granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* mask, const ShawAttnWeights& w, float eps, int32_t n_head,
                             int32_t head_dim, int32_t block, int32_t n_blocks, int32_t T_enc) {
  const int64_t d = x->ne[0], N = x->ne[2], T_pad = static_cast<int64_t>(n_blocks) * block;
  const int64_t inner = static_cast<int64_t>(n_head) * head_dim, NB = n_blocks * N;
  ggml_tensor* h = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
  if (w.norm_b != nullptr) h = ggml_add(ctx, h, w.norm_b);
  if (T_pad > T_enc) {
    if (zero_pad == nullptr) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    h = ggml_concat(ctx, ggml_reshape_3d(ctx, h, d, T_enc, N), zero_pad, 1);
  }
  ggml_tensor* q = encdec::matmul(ctx, w.wq, h);
  ggml_tensor* kv = encdec::matmul(ctx, w.wkv, h);  // [2·inner, T_pad, N]
  ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
  ggml_tensor* v = ggml_cont(
      ctx, ggml_view_3d(ctx, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], inner * ggml_element_size(kv)));
  auto blocks = [&](ggml_tensor* t) {  // [head_dim, B, heads, NB]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, n_head, block, NB), 0, 2, 1, 3));
  };
  ggml_tensor* qb = blocks(q);
  ggml_tensor* kb = blocks(k);
  ggml_tensor* vb = blocks(v);
  // R[:, j, i]: the embedding of the offset between query i and key j.
  ggml_tensor* R = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.rel_emb, rel_idx), head_dim, block, block);
  ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, qb, 0, 2, 1, 3));  // [head_dim, heads, B, NB]
  ggml_tensor* pos = ggml_mul_mat(ctx, R, qh);                         // [B keys, heads, B queries, NB]
  pos = ggml_cont(ctx, ggml_permute(ctx, pos, 0, 2, 1, 3));            // [B keys, B queries, heads, NB]
  ggml_tensor* content = ggml_mul_mat(ctx, kb, qb);                   // [B keys, B queries, heads, NB]
  ggml_tensor* s = ggml_scale(ctx, ggml_add(ctx, content, pos), 1.0f / std::sqrt(static_cast<float>(head_dim)));
  s = ggml_add(ctx, s, ggml_reshape_4d(ctx, mask, block, block, 1, NB));
  s = ggml_soft_max(ctx, s);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vb, 1, 0, 2, 3));  // [B, head_dim, heads, NB]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, s);                          // [head_dim, B, heads, NB]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [head_dim, heads, B, NB]
  out = ggml_reshape_3d(ctx, out, inner, T_pad, N);
  if (T_pad > T_enc) out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, N, out->nb[1], out->nb[2], 0));
  return encdec::linear(ctx, w.wo, w.bo, out);
}

}  // namespace transcribe::granite_conformer
