/*
 * Adds the shared transformer pieces to a ggml graph; apart from the context setup, nothing is
 * computed here, each function only appends nodes that run when the graph is computed. A caller
 * makes a context with reset_graph_ctx, builds its tensors in it and creates the graph with
 * new_graph. Projections go through matmul, so the choice of kernel and precision is made in one
 * place, and attention relies on pad_head for the widened heads.
 */
#include "blocks/encdec.hpp"

#include <cmath>

#include "core/context.hpp"
#include "kernels/matvec.hpp"
#include "kernels/q8_groups.hpp"

namespace transcribe::encdec {

bool reset_graph_ctx(GraphCtx& g, size_t bytes) {
  // The old context goes first, so the two never take up memory together. Tensors and graphs made
  // in it are gone from here on, also when the new one fails and g stays empty.
  g.reset();
  g = new_context(bytes, true, "moonshine graph");
  return g != nullptr;
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes) {
  const size_t need = ggml_graph_overhead_custom(nodes, false);
  if (ggml_get_mem_size(ctx) < ggml_used_mem(ctx) + need) return nullptr;
  return ggml_new_graph_custom(ctx, nodes, false);
}

ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  // Weights in the grouped layout need their own kernel; linear adds the bias afterwards on either
  // path.
  if (graph::q8_grouped(w)) return graph::grouped_linear(ctx, w, nullptr, x);
  ggml_tensor* r = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
  return r;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = matmul(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

int32_t rotary_dims(int32_t hd, float factor) {
  const auto n = static_cast<int32_t>(std::floor(static_cast<double>(hd) * static_cast<double>(factor)));
  // Rotation works on pairs, so an odd count loses one: hd 50 with factor 0.5 gives 25 and then
  // 24.
  return n - (n % 2);
}

int32_t padded_head(int32_t hd, int32_t m) {
  if (m < 1 || hd < 1) return hd;
  // Rounds up by integer division: hd 36 with m 8 gives 43 / 8 = 5, so 40, while 40 stays 40.
  return (hd + m - 1) / m * m;
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t n_rot, float theta) {
  // Fewer than two elements make no pair to rotate.
  if (n_rot < 2) return x;
  return ggml_rope_ext(ctx, x, pos, nullptr, n_rot, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* pad_head(ggml_context* ctx, ggml_tensor* t, int32_t width, bool strided) {
  // A cast already yields a contiguous copy, so only an F32 tensor needs the extra ggml_cont.
  // `width` must not be below ne[0], as the difference is the amount of padding.
  ggml_tensor* c = t->type != GGML_TYPE_F32 ? ggml_cast(ctx, t, GGML_TYPE_F32) : strided ? t : ggml_cont(ctx, t);
  return ggml_pad(ctx, c, width - static_cast<int32_t>(t->ne[0]), 0, 0, 0);
}

namespace {

// Heads padded once ahead (F32 of the full width) are read as they are: flash
// attention reads rows at any stride, the product path wants them contiguous.
ggml_tensor* padded(ggml_context* ctx, ggml_tensor* t, int32_t width, bool flash) {
  const bool ready = t->ne[0] == width && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
  if (!ready) return pad_head(ctx, t, width);
  return flash || ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

}  // namespace

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       int32_t hd, int32_t hd_pad, bool flash, bool strided) {
  // Taken from the real width: the padding zeros add nothing to a dot product, so hd 64 scales by
  // 0.125 however wide the padded head is.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const int64_t H = q->ne[2], Tq = q->ne[1], N = q->ne[3];
  if (hd_pad > hd) {
    q = pad_head(ctx, q, hd_pad, strided);
    k = padded(ctx, k, hd_pad, flash);
    v = padded(ctx, v, hd_pad, flash);
  } else {
    q = ggml_cont(ctx, q);
    k = ggml_cont(ctx, k);
    v = ggml_cont(ctx, v);
  }
  ggml_tensor* out = nullptr;  // [hd_pad, H, Tq, N]
  if (flash) {
    ggml_tensor* m = mask != nullptr && mask->type != GGML_TYPE_F16 ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    out = ggml_flash_attn_ext(ctx, q, k, v, m, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, N]
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // Transposed so that the product below sums over the Tk keys, the dimension it shares with kq.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd_pad, H, N]
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                         // [hd_pad, Tq, H, N]
    // Brings the result into the order flash attention already returns, so both paths share the
    // code below.
    out = ggml_permute(ctx, kqv, 0, 2, 1, 3);
  }
  // Cuts off the padding columns, which are zero because the values were padded with zeros. The
  // view leaves gaps between heads, hence the copy before the reshape.
  if (hd_pad > hd) out = ggml_view_4d(ctx, out, hd, H, Tq, N, out->nb[1], out->nb[2], out->nb[3], 0);
  return ggml_reshape_3d(ctx, ggml_cont(ctx, out), hd * H, Tq, N);
}

ggml_tensor* build_gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                             ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t half) {
  ggml_tensor* h = linear(ctx, fc1_w, fc1_b, x);  // [2·half, T, ...]
  // One fused node: the gate is the second half, so the halves are swapped.
  if (h->ne[0] == 2 * half) return linear(ctx, fc2_w, fc2_b, ggml_swiglu_swapped(ctx, h));
  // Taken when fc1 gives a width other than 2·half; rows past 2·half are in neither view. With
  // half 4 in F32 the gate starts 16 bytes into each row. Both views skip part of every row, so
  // they are copied before use.
  ggml_tensor* value = ggml_view_3d(ctx, h, half, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, h, half, h->ne[1], h->ne[2], h->nb[1], h->nb[2], half * h->nb[0]);
  ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, gate)), ggml_cont(ctx, value));
  return linear(ctx, fc2_w, fc2_b, g);
}

}  // namespace transcribe::encdec
