// Stem, encoder layer and projector shared by the whole-clip, streaming and
// batched encoder graphs.
#include "voxtral_realtime/encoder_blocks.hpp"

#include "blocks/graph.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::voxtral_realtime {

// Holds the tensor operations that the audio graphs are assembled from: normalisation, the causal
// convolutions, one encoder layer and the projector. Data goes through the stem, then through
// encoder_layer once per layer, then through a final rms_mul and project. These functions add
// nodes to the ggml context and compute nothing themselves. The one that touches a graph is
// encoder_layer, which with a cache set must put its cache writes there in the right order.
ggml_tensor* rms_mul(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x, int32_t stride) {
  // Padding is 0 here, so each caller has to prepend the left context itself: zeros in stem(),
  // carried rows in the chunked version.
  ggml_tensor* y = graph::conv1d_im2col(ctx, weight, x, stride, 0, 1);
  // Shaped [1, D, 1], the bias broadcasts over time and batch.
  if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
  return graph::gelu_erf(ctx, y);
}

ggml_tensor* stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [N, M, B]
  // Left padding only: output frame t sees mel frames up to 2t + 1.
  x = conv_gelu(ctx, w.conv0_w, w.conv0_b, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), 1);
  // One padded row and stride 2 halve the frame count: 10 rows become 11 with padding and 5 after
  // the convolution. The paddings of 2 and 1 match the sizes of the two streaming caches.
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), 2);
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& L, const HParams& hp,
                           int32_t layer, const EncoderAttention& at) {
  const int64_t hd = hp.enc_head_dim, H = hp.enc_n_heads, T = x->ne[1], B = x->ne[2];
  ggml_tensor* h = rms_mul(ctx, x, L.attn_norm, hp.enc_rms_eps);
  ggml_tensor* q = ggml_reshape_4d(ctx, encdec::linear(ctx, L.wq, L.bq, h), hd, H, T, B);
  ggml_tensor* k = ggml_reshape_4d(ctx, encdec::matmul(ctx, L.wk, h), hd, H, T, B);
  ggml_tensor* v = ggml_reshape_4d(ctx, encdec::linear(ctx, L.wv, L.bv, h), hd, H, T, B);
  auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, at.positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_positions, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  // Rotation happens before the cache write, so stored keys already carry their positions and are
  // never rotated again. Positions therefore have to keep counting across chunks, independent of
  // the slot a row lands in.
  q = rope(q);
  k = rope(k);
  ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, T, H, B]
  ggml_tensor *keys = nullptr, *values = nullptr;
  if (at.cache == nullptr) {
    keys = ggml_permute(ctx, k, 0, 2, 1, 3);
    values = ggml_permute(ctx, v, 0, 2, 1, 3);
  } else {
    // Per layer the cache holds C slots of H × hd values for keys and as many for values.
    const causal_lm::KvCache& c = *at.cache;
    const size_t es = ggml_element_size(c.k), slot = static_cast<size_t>(H * hd);
    const size_t base = static_cast<size_t>(layer) * static_cast<size_t>(c.n_ctx);
    auto write = [&](ggml_tensor* cache, ggml_tensor* t) {
      // Layer 2 with 1536 slots and write = 100 starts at slot 2 * 1536 + 100 = 3172. The length
      // leaves out B, so the cached path works for a batch of one.
      ggml_tensor* dst = ggml_view_1d(ctx, cache, H * hd * T, (base + at.write) * slot * es);
      // The window views below do not depend on this copy as far as ggml can see. Expanding it now
      // places it ahead of the attention nodes; otherwise the copy would be left out and attention
      // would read old slots.
      ggml_build_forward_expand(at.gf, ggml_cpy(ctx, t, dst));
    };
    write(c.k, k);
    write(c.v, v);
    auto window = [&](ggml_tensor* cache) {
      // Slots are stored as [hd, H], but attention wants [hd, frames, H]. Swapping the strides, a
      // slot per frame and hd per head, gives that layout without a copy.
      return ggml_view_3d(ctx, cache, hd, at.read_len, H, slot * es, hd * es, (base + at.read_start) * slot * es);
    };
    keys = window(c.k);
    values = window(c.v);
  }
  ggml_tensor* a = encdec::attention(ctx, qp, keys, values, at.mask, static_cast<int32_t>(hd),
                                        static_cast<int32_t>(hd), at.flash);  // [hd·H, T, B]
  x = ggml_add(ctx, x, encdec::linear(ctx, L.wo, L.bo, a));
  ggml_tensor* f = rms_mul(ctx, x, L.ffn_norm, hp.enc_rms_eps);
  f = ggml_mul(ctx, ggml_silu(ctx, encdec::matmul(ctx, L.ffn_gate, f)), encdec::matmul(ctx, L.ffn_up, f));
  return ggml_add(ctx, x, encdec::linear(ctx, L.ffn_down, L.ffn_down_b, f));
}

ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* e) {
  const int64_t D = e->ne[0], ds = hp.proj_downsample, B = e->ne[2];
  const int64_t n = e->ne[1] / ds;
  e = ggml_cont(ctx, e);
  // Cuts the tail that does not fill a group: 10 rows with ds = 4 leave n = 2, so 8 rows are kept.
  if (e->ne[1] != n * ds) e = ggml_cont(ctx, ggml_view_3d(ctx, e, D, n * ds, B, e->nb[1], e->nb[2], 0));
  // Joins ds neighbouring rows into one long row, which works only if proj_input_dim equals D *
  // ds; the hyperparameter check enforces that.
  ggml_tensor* y = ggml_reshape_3d(ctx, e, hp.proj_input_dim, n, B);
  return encdec::matmul(ctx, w.proj2, graph::gelu_erf(ctx, encdec::matmul(ctx, w.proj1, y)));
}

}  // namespace transcribe::voxtral_realtime
