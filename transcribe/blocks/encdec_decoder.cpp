/*
 * Builds the ggml nodes of one decoder layer and of the cache it reads; nothing is computed until
 * a caller runs the graph. write_cross fills the cross frames from encoder output and has to run
 * before a layer attends to them. decoder_layer takes several tokens of one sequence,
 * decoder_step_layer one token of each of N; both store self keys and values, attend over the
 * cache, then go through cross_attention and feed_forward. Small predicates decide when the
 * zero-padded copies replace the plain cache, so writers and readers agree.
 */
#include "blocks/encdec_decoder.hpp"

#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "ggml-backend.h"

namespace transcribe::encdec {
namespace {

// Byte offset of a layer's first self row. It is taken from k_self but used for v_self too, so
// both need the same element size. Layer 2 with n_seq 1, n_ctx 4, D 8 and 2-byte elements starts
// at 2·1·4·8·2 = 128.
size_t self_offset(const KvView& kv, int32_t layer, int32_t D) {
  return static_cast<size_t>(layer) * kv.n_seq * kv.n_ctx * D * ggml_element_size(kv.k_self);
}

// Rows [first, first + count) of layer l's padded keys or values, laid out
// [wide_hd, frames, heads] per layer: [wide_hd, count, heads, 1].
ggml_tensor* wide_rows(ggml_context* ctx, ggml_tensor* t, const KvView& kv, int32_t layer, int64_t frames, int64_t first,
                       int64_t count) {
  // `frames` is the room each head has and sets the strides; `count` is only what the view shows.
  // With wide_hd 4, frames 10, heads 2, layer 1 and first 3: row 16, head 160, offset 320 + 48 =
  // 368 bytes.
  const size_t row = static_cast<size_t>(kv.wide_hd) * sizeof(float);
  const size_t head = row * static_cast<size_t>(frames);
  return ggml_view_4d(ctx, t, kv.wide_hd, count, kv.heads, 1, row, head, head * kv.heads,
                      head * kv.heads * static_cast<size_t>(layer) + row * static_cast<size_t>(first));
}

// Zero-pads each head of n cache rows just written (`rows`, n·D values) into the
// padded copy from row `first` on.
void widen(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* rows, int64_t D, int64_t n, ggml_tensor* wide,
           const KvView& kv, int32_t layer, int64_t frames, int64_t first, bool strided = false) {
  // `rows` is the result of the copy into the cache, so the padding depends on that copy and reads
  // values as the cache type keeps them. The strides split rows into heads without moving data:
  // with D 8 and 2 heads, head 1 starts at value 4 and its next row lies 8 values on.
  const int32_t hd = static_cast<int32_t>(D / kv.heads);
  const size_t es = ggml_element_size(rows);
  ggml_tensor* heads = ggml_view_4d(ctx, rows, hd, n, kv.heads, 1, D * es, hd * es, D * es * n, 0);
  ggml_build_forward_expand(gf, ggml_cpy(ctx, pad_head(ctx, heads, kv.wide_hd, strided),
                                         wide_rows(ctx, wide, kv, layer, frames, first, n)));
}

// A cache in host memory is computed on by the CPU backend, whose pads read views as they lie.
bool on_host(const ggml_tensor* t) { return t != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer); }

// The copies replace the plain cache only if laid out for this head count and padded width. Their
// layout has no dimension for sequences, hence n_seq 1.
bool fits_wide(const KvView& kv, const DecoderShape& sh) {
  return kv.heads == sh.H && kv.wide_hd == sh.hd_pad && sh.hd_pad > sh.D / sh.H && kv.n_seq == 1;
}

bool reads_wide_self(const KvView& kv, const DecoderShape& sh) {
  return kv.k_self_wide != nullptr && kv.v_self_wide != nullptr && fits_wide(kv, sh);
}

}  // namespace

// Writer and reader both ask this, so cross_attention does not read copies that write_cross passed
// over. With wide_frames 100 and n_cross 80, both stay with the plain cache.
bool reads_wide_cross(const KvView& kv) {
  return kv.k_cross_wide != nullptr && kv.v_cross_wide != nullptr && kv.n_seq == 1 && kv.n_cross == kv.wide_frames &&
         kv.heads > 0 && kv.wide_hd > 0;
}

// Keys and values are viewed in place as [hd, n_cross, H, N] to match the permuted query: with D
// 8, H 2 and 2-byte elements, a frame step is 16 bytes and a head step 8.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* q_w, ggml_tensor* out_w, const KvView& kv,
                             int32_t layer, ggml_tensor* mask, const DecoderShape& sh, bool flash, ggml_tensor* q_b,
                             ggml_tensor* out_b) {
  const int32_t D = sh.D, H = sh.H, hd = D / H;
  const int64_t cols = x->ne[1], N = x->ne[2];
  ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, q_w, q_b, x), hd, H, cols, N);
  q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, cols, H, N]
  const size_t es = ggml_element_size(kv.k_cross);
  const size_t frames = static_cast<size_t>(kv.n_cross) * D * es;
  const size_t off = static_cast<size_t>(layer) * kv.n_seq * frames;
  // The plain views can always be fallen back on, because write_cross fills them even when it
  // fills the copies.
  const bool wide = reads_wide_cross(kv) && fits_wide(kv, sh) && N == 1;
  const bool strided = wide && on_host(kv.k_cross_wide);
  ggml_tensor* k = wide ? wide_rows(ctx, kv.k_cross_wide, kv, layer, kv.wide_frames, 0, kv.n_cross)
                        : ggml_view_4d(ctx, kv.k_cross, hd, kv.n_cross, H, N, D * es, hd * es, frames, off);
  ggml_tensor* v = wide ? wide_rows(ctx, kv.v_cross_wide, kv, layer, kv.wide_frames, 0, kv.n_cross)
                        : ggml_view_4d(ctx, kv.v_cross, hd, kv.n_cross, H, N, D * es, hd * es, frames, off);
  ggml_tensor* a = attention(ctx, q, k, v, mask, hd, sh.hd_pad, flash, strided);
  return linear(ctx, out_w, out_b, ggml_reshape_2d(ctx, a, D, cols * N));
}

// ffn_half matters to the gated form alone. The caller adds the residual.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const DecoderShape& sh) {
  if (sh.ffn == FfnKind::gated) return build_gated_ffn(ctx, x, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b, sh.ffn_half);
  ggml_tensor* h = linear(ctx, L.fc1_w, L.fc1_b, x);
  h = sh.ffn == FfnKind::relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, L.fc2_w, L.fc2_b, h);
}

ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayer& L, const KvView& kv,
                           int32_t layer, int32_t n_past, ggml_tensor* pos, ggml_tensor* mask, const DecoderShape& sh,
                           bool flash, LayerTaps* taps) {
  const int32_t D = sh.D, H = sh.H, hd = D / H;
  const int64_t n = x->ne[1];
  ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_self, L.norm_self_b);
  ggml_tensor* q = rope(ctx, ggml_reshape_3d(ctx, linear(ctx, L.self_q, L.self_q_b, h), hd, H, n), pos, sh.n_rot, sh.theta);
  ggml_tensor* k = rope(ctx, ggml_reshape_3d(ctx, linear(ctx, L.self_k, L.self_k_b, h), hd, H, n), pos, sh.n_rot, sh.theta);
  // Only queries and keys are rotated. The keys' [hd, H, n] holds its n·D values in the same order
  // as [D, n], so both can be copied flat into cache rows.
  ggml_tensor* v = linear(ctx, L.self_v, L.self_v_b, h);
  const size_t es = ggml_element_size(kv.k_self);
  const size_t off = self_offset(kv, layer, D);
  // With n_past 3 and n 2 the copies fill rows 3 and 4, and attention reads rows 0 to 4. n_past +
  // n must stay within n_ctx, as the next layer's rows follow directly.
  const size_t at = off + static_cast<size_t>(n_past) * D * es;
  ggml_tensor* k_rows = ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_self, n * D, at));
  ggml_tensor* v_rows = ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_self, n * D, at));
  // K and V below are views of the cache, not of these copies, so the graph has no edge from write
  // to read. Adding the copies now puts them ahead of the attention nodes; added later, attention
  // would read stale rows.
  ggml_build_forward_expand(gf, k_rows);
  ggml_build_forward_expand(gf, v_rows);
  const int64_t n_kv = n_past + n;
  ggml_tensor *K = nullptr, *V = nullptr;
  const bool wide = flash && reads_wide_self(kv, sh);
  const bool strided = wide && on_host(kv.k_self_wide);
  if (wide) {
    // Only the new rows are padded; earlier steps padded theirs.
    widen(ctx, gf, k_rows, D, n, kv.k_self_wide, kv, layer, kv.n_ctx, n_past, strided);
    widen(ctx, gf, v_rows, D, n, kv.v_self_wide, kv, layer, kv.n_ctx, n_past, strided);
    K = wide_rows(ctx, kv.k_self_wide, kv, layer, kv.n_ctx, 0, n_kv);
    V = wide_rows(ctx, kv.v_self_wide, kv, layer, kv.n_ctx, 0, n_kv);
  } else {
    K = ggml_view_3d(ctx, kv.k_self, hd, n_kv, H, D * es, hd * es, off);
    V = ggml_view_3d(ctx, kv.v_self, hd, n_kv, H, D * es, hd * es, off);
  }
  ggml_tensor* a = attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), K, V, mask, hd, sh.hd_pad, flash, strided);
  ggml_tensor* sa = linear(ctx, L.self_out, L.self_out_b, ggml_reshape_2d(ctx, a, D, n));
  x = ggml_add(ctx, x, sa);
  h = graph::layer_norm(ctx, x, L.norm_cross, L.norm_cross_b);
  ggml_tensor* ca =
      cross_attention(ctx, h, L.cross_q, L.cross_out, kv, layer, nullptr, sh, flash, L.cross_q_b, L.cross_out_b);
  x = ggml_add(ctx, x, ca);
  h = graph::layer_norm(ctx, x, L.norm_ffn, L.norm_ffn_b);
  ggml_tensor* ff = feed_forward(ctx, h, L, sh);
  if (taps != nullptr) *taps = LayerTaps{sa, ca, ff};
  return ggml_add(ctx, x, ff);
}

// One graph can serve many steps: the row written comes from the input kv_idx and the reads span a
// fixed n_kv rows, so self_mask has to hide those not filled yet. Each token is rotated by its own
// entry of `pos`.
ggml_tensor* decoder_step_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayer& L,
                                const KvView& kv, int32_t layer, int32_t n_kv, ggml_tensor* pos, ggml_tensor* kv_idx,
                                ggml_tensor* self_mask, ggml_tensor* cross_mask, const DecoderShape& sh, bool flash) {
  const int32_t D = sh.D, H = sh.H, hd = D / H;
  const int64_t N = x->ne[1];
  ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_self, L.norm_self_b);
  ggml_tensor* q = rope(ctx, ggml_reshape_3d(ctx, linear(ctx, L.self_q, L.self_q_b, h), hd, H, N), pos, sh.n_rot, sh.theta);
  ggml_tensor* k = rope(ctx, ggml_reshape_3d(ctx, linear(ctx, L.self_k, L.self_k_b, h), hd, H, N), pos, sh.n_rot, sh.theta);
  ggml_tensor* v = linear(ctx, L.self_v, L.self_v_b, h);
  ggml_tensor *K = nullptr, *V = nullptr;
  // On this path the plain self rows are not updated, so later graphs over the same cache must
  // read the copies too.
  const bool wide = flash && N == 1 && reads_wide_self(kv, sh);
  const bool strided = wide && on_host(kv.k_self_wide);
  if (wide) {
    // Attention reads only the padded copies: the new row goes there alone,
    // rounded as the cache type keeps it, as the per-token graph writes it.
    auto put = [&](ggml_tensor* t, ggml_tensor* copies) {
      ggml_tensor* row = ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, 1, 1), 0, 2, 1, 3);  // [hd, 1, H, 1]
      if (kv.k_self->type != GGML_TYPE_F32) row = ggml_cast(ctx, row, kv.k_self->type);
      // The view spans all n_ctx rows because kv_idx counts from the layer's row 0. The one index
      // is applied to every head.
      ggml_tensor* all = wide_rows(ctx, copies, kv, layer, kv.n_ctx, 0, kv.n_ctx);
      ggml_build_forward_expand(gf, ggml_set_rows(ctx, all, pad_head(ctx, row, kv.wide_hd, strided), kv_idx));
    };
    put(k, kv.k_self_wide);
    put(v, kv.v_self_wide);
    K = wide_rows(ctx, kv.k_self_wide, kv, layer, kv.n_ctx, 0, n_kv);
    V = wide_rows(ctx, kv.v_self_wide, kv, layer, kv.n_ctx, 0, n_kv);
  } else {
    const size_t es = ggml_element_size(kv.k_self);
    // Sequences lie n_ctx rows apart although only n_kv are read: with n_ctx 8 and D 4, sequence 1
    // starts 32 elements after sequence 0.
    const size_t rows = static_cast<size_t>(kv.n_ctx) * D * es;
    const size_t off = self_offset(kv, layer, D);
    ggml_tensor* k_rows = ggml_view_3d(ctx, kv.k_self, D, kv.n_ctx, N, D * es, rows, off);
    ggml_tensor* v_rows = ggml_view_3d(ctx, kv.v_self, D, kv.n_ctx, N, D * es, rows, off);
    // Each sequence has its own index, so one call can write row 5 of one and row 9 of another. As
    // in decoder_layer, the writes must join the graph before the attention that reads them.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_rows, ggml_reshape_3d(ctx, k, D, 1, N), kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_rows, ggml_reshape_3d(ctx, v, D, 1, N), kv_idx));
    K = ggml_view_4d(ctx, kv.k_self, hd, n_kv, H, N, D * es, hd * es, rows, off);
    V = ggml_view_4d(ctx, kv.v_self, hd, n_kv, H, N, D * es, hd * es, rows, off);
  }
  // The tokens move to the fourth dimension so that each attends to its own sequence's rows; in
  // the second they would count as N queries of one sequence.
  ggml_tensor* qh = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, N), 0, 2, 1, 3);  // [hd, 1, H, N]
  ggml_tensor* a = attention(ctx, qh, K, V, self_mask, hd, sh.hd_pad, flash, strided);
  x = ggml_add(ctx, x, linear(ctx, L.self_out, L.self_out_b, ggml_reshape_2d(ctx, a, D, N)));
  h = graph::layer_norm(ctx, x, L.norm_cross, L.norm_cross_b);
  x = ggml_add(ctx, x,
               cross_attention(ctx, ggml_reshape_3d(ctx, h, D, 1, N), L.cross_q, L.cross_out, kv, layer, cross_mask, sh,
                               flash, L.cross_q_b, L.cross_out_b));
  h = graph::layer_norm(ctx, x, L.norm_ffn, L.norm_ffn_b);
  return ggml_add(ctx, x, feed_forward(ctx, h, L, sh));
}

void write_cross(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* enc, ggml_tensor* k_w, ggml_tensor* v_w,
                 const KvView& kv, int32_t layer, ggml_tensor* k_b, ggml_tensor* v_b) {
  const int64_t D = enc->ne[0], T = enc->ne[1], N = enc->ne[2];
  const size_t es = ggml_element_size(kv.k_cross);
  // Sequences are spaced by kv.n_cross while T frames are written, so T must not exceed n_cross.
  const size_t frames = static_cast<size_t>(kv.n_cross) * D * es;
  const size_t off = static_cast<size_t>(layer) * kv.n_seq * frames;
  ggml_tensor* kd = ggml_view_3d(ctx, kv.k_cross, D, T, N, D * es, frames, off);
  ggml_tensor* vd = ggml_view_3d(ctx, kv.v_cross, D, T, N, D * es, frames, off);
  ggml_tensor* k = ggml_cpy(ctx, linear(ctx, k_w, k_b, enc), kd);
  ggml_tensor* v = ggml_cpy(ctx, linear(ctx, v_w, v_b, enc), vd);
  ggml_build_forward_expand(gf, k);
  ggml_build_forward_expand(gf, v);
  // The plain cache is written for any N; the copies only for one sequence that fills all n_cross
  // frames.
  if (!reads_wide_cross(kv) || N != 1 || T != kv.n_cross || D % kv.heads != 0) return;
  widen(ctx, gf, k, D, T, kv.k_cross_wide, kv, layer, kv.wide_frames, 0);
  widen(ctx, gf, v, D, T, kv.v_cross_wide, kv, layer, kv.wide_frames, 0);
}

}  // namespace transcribe::encdec
