// One pre-norm decoder layer of the causal language model, in the five
// shapes the families need. They differ only in where the new keys and
// values go and which cache rows attention reads.
#include <cmath>

#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "core/log.hpp"

namespace transcribe::causal_lm {

namespace {

// How one call writes and reads the cache.
struct CacheUse {
  int32_t T = 1;       // tokens per sequence
  int32_t B = 1;       // sequences in this graph
  int32_t n_kv = 0;    // rows attention reads
  int32_t seq = 0;     // first sequence slot used
  int32_t n_seq = 1;   // sequences the cache holds
  ggml_tensor* rows = nullptr;  // I64 rows to write; null: rows 0 … T − 1 by copy
  bool flash = true;
  // Keeps only the last token after attention, so the layer returns a single column.
  bool last_only = false;
};

// Without a weight the result is the bare normalisation, with no learned scale.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* h = ggml_rms_norm(ctx, x, eps);
  return w != nullptr ? ggml_mul(ctx, h, w) : h;
}

// x [hd, heads, T, B]; positions [T] shared by the sequences, or [T·B] one per token.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const Hparams& hp) {
  // ggml_rope_ext wants one position per entry of dimension 2. When the counts differ, tokens and
  // sequences are folded into that dimension: a step with T 1 and B 4 has 4 positions, so x
  // becomes [hd, heads, 4] for the rotation and is unfolded afterwards.
  const bool per_token = pos->ne[0] != x->ne[2];
  ggml_tensor* in = per_token ? ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2] * x->ne[3]) : x;
  // Frequency scale 1 and extension factor 0 give plain rotary embeddings; the closing 32 and 1
  // matter only with a nonzero extension factor.
  ggml_tensor* r = ggml_rope_ext(ctx, in, pos, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig,
                                 hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return per_token ? ggml_reshape_4d(ctx, r, x->ne[0], x->ne[1], x->ne[2], x->ne[3]) : r;
}

// The keys (or values) [n_embd_kv, T, B] of this call into the layer's cache.
ggml_tensor* write(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* x, int32_t il, const CacheUse& u,
                   int64_t n_embd_kv, int32_t n_ctx) {
  const size_t es = ggml_element_size(cache);
  // Each layer spans n_seq * n_ctx rows. For layer 2 of a single-sequence F16 cache with n_ctx
  // 1024 and n_embd_kv 512, the offset is 2 * 1024 * 512 * 2 = 2097152 bytes.
  const size_t layer_off = static_cast<size_t>(il) * u.n_seq * n_ctx * n_embd_kv * es;
  if (u.rows == nullptr) {
    const size_t off = layer_off + static_cast<size_t>(u.seq) * n_ctx * n_embd_kv * es;
    // The copy path fills one contiguous run from row 0 of slot u.seq, so it suits only a prompt
    // that starts at position 0.
    ggml_tensor* dst = ggml_view_1d(ctx, cache, static_cast<int64_t>(u.T) * n_embd_kv, off);
    return ggml_cpy(ctx, ggml_cont(ctx, x), dst);
  }
  // The view covers slots 0 to B - 1 and does not use u.seq. Row numbers count within each
  // sequence's own slot, so two sequences may both name row 7 without touching each other.
  ggml_tensor* dst = ggml_view_3d(ctx, cache, n_embd_kv, n_ctx, u.B, n_embd_kv * es,
                                  static_cast<size_t>(n_ctx) * n_embd_kv * es, layer_off);
  ggml_tensor* src = ggml_reshape_3d(ctx, ggml_cont(ctx, x), n_embd_kv, u.T, u.B);
  return ggml_set_rows(ctx, dst, src, u.rows);
}

// [head_dim, n_kv, n_head_kv, B] over the layer's rows of each sequence.
ggml_tensor* read(ggml_context* ctx, ggml_tensor* cache, int32_t il, const CacheUse& u, const Hparams& hp,
                  int32_t n_ctx) {
  const int64_t n_embd_kv = static_cast<int64_t>(hp.n_head_kv) * hp.head_dim;
  const size_t es = ggml_element_size(cache);
  const size_t seq_stride = static_cast<size_t>(n_ctx) * n_embd_kv * es;
  const size_t off = static_cast<size_t>(il) * u.n_seq * seq_stride + static_cast<size_t>(u.seq) * seq_stride;
  // A view with swapped strides instead of a permute: dimension 1 steps over positions and
  // dimension 2 over heads. With 8 heads of 64 in F16, the next position is 1024 bytes on and the
  // next head 128.
  return ggml_view_4d(ctx, cache, hp.head_dim, u.n_kv, hp.n_head_kv, u.B, n_embd_kv * es, hp.head_dim * es,
                      seq_stride, off);
}

// Builds attention and feed-forward, each with its residual. The block functions below differ only
// in the CacheUse they fill in, so a change here reaches all of them.
ggml_tensor* layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                   const KvCache& cache, int32_t il, ggml_tensor* mask, ggml_tensor* positions, const CacheUse& u) {
  const int64_t n_embd = x->ne[0];
  const int64_t n_embd_kv = static_cast<int64_t>(hp.n_head_kv) * hp.head_dim;
  ggml_tensor* h = rms(ctx, x, w.attn_norm, hp.rms_eps);
  // Positions run along dimension 2 of the rotated tensors: [hd, heads, T, B].
  ggml_tensor* q = ggml_reshape_4d(ctx, encdec::matmul(ctx, w.wq, h), hp.head_dim, hp.n_head, u.T, u.B);
  ggml_tensor* k = ggml_reshape_4d(ctx, encdec::matmul(ctx, w.wk, h), hp.head_dim, hp.n_head_kv, u.T, u.B);
  ggml_tensor* v = ggml_reshape_4d(ctx, encdec::matmul(ctx, w.wv, h), hp.head_dim, hp.n_head_kv, u.T, u.B);
  // These norms run after the split into heads, so they normalise over head_dim, and before the
  // rotation.
  if (w.q_norm != nullptr) q = rms(ctx, q, w.q_norm, hp.rms_eps);
  if (w.k_norm != nullptr) k = rms(ctx, k, w.k_norm, hp.rms_eps);
  q = rope(ctx, q, positions, hp);
  k = rope(ctx, k, positions, hp);
  // The attention core scales by 1/sqrt(head_dim); another score scale goes into the queries.
  if (hp.attn_scale > 0.0f) q = ggml_scale(ctx, q, hp.attn_scale * std::sqrt(static_cast<float>(hp.head_dim)));
  ggml_tensor* kv_k = nullptr;
  ggml_tensor* kv_v = nullptr;
  if (cache.k == nullptr) {  // no cache: this call's own keys and values
    // Gives [hd, T, heads, B], the same layout that read() returns, so the attention call below
    // need not know which path was taken.
    kv_k = ggml_permute(ctx, k, 0, 2, 1, 3);
    kv_v = ggml_permute(ctx, v, 0, 2, 1, 3);
  } else {
    // The writes must be expanded into the graph before the reads are built. The read views refer
    // to the cache tensor and not to the result of the write, so graph order is the only thing
    // that makes attention see this call's keys and values.
    ggml_build_forward_expand(gf, write(ctx, cache.k, k, il, u, n_embd_kv, cache.n_ctx));
    ggml_build_forward_expand(gf, write(ctx, cache.v, v, il, u, n_embd_kv, cache.n_ctx));
    kv_k = read(ctx, cache.k, il, u, hp, cache.n_ctx);
    kv_v = read(ctx, cache.v, il, u, hp, cache.n_ctx);
  }
  // Query head h reads key/value head h / (n_head / n_head_kv): both paths broadcast that way.
  ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, T, heads, B]
  ggml_tensor* a = encdec::attention(ctx, qp, kv_k, kv_v, mask, hp.head_dim, hp.head_dim, u.flash);
  a = ggml_reshape_3d(ctx, a, static_cast<int64_t>(hp.n_head) * hp.head_dim, u.T, u.B);
  // Takes the shape of x again, so the residual sum works whether or not x has a batch dimension.
  ggml_tensor* o = ggml_reshape(ctx, encdec::matmul(ctx, w.wo, a), x);
  if (hp.residual_scale != 1.0f) o = ggml_scale(ctx, o, hp.residual_scale);
  ggml_tensor* x1 = ggml_add(ctx, x, o);
  // The cut comes after attention because every token's key and value must reach the cache, while
  // the feed-forward part is needed only for the last one. With T 5 the view starts at column 4.
  // It is two-dimensional, so it fits a single sequence; the batched builders leave last_only off.
  if (u.last_only && u.T > 1)
    x1 = ggml_cont(ctx, ggml_view_2d(ctx, x1, n_embd, 1, x1->nb[1], static_cast<size_t>(u.T - 1) * x1->nb[1]));
  ggml_tensor* h2 = rms(ctx, x1, w.ffn_norm, hp.rms_eps);
  if (w.ffn_scale != nullptr) h2 = ggml_mul(ctx, h2, w.ffn_scale);
  // Both branches compute the same product. The packed weight yields gate and up side by side from
  // one multiplication, and ggml_swiglu splits them.
  ggml_tensor* g = w.ffn_gate_up != nullptr
                       ? ggml_swiglu(ctx, encdec::matmul(ctx, w.ffn_gate_up, h2))
                       : ggml_swiglu_split(ctx, encdec::matmul(ctx, w.ffn_gate, h2), encdec::matmul(ctx, w.ffn_up, h2));
  ggml_tensor* f = encdec::matmul(ctx, w.ffn_down, g);
  if (hp.residual_scale != 1.0f) f = ggml_scale(ctx, f, hp.residual_scale);
  return ggml_add(ctx, x1, f);
}

}  // namespace

// With rows left null, the keys go to rows 0 to T - 1 of slot opt.seq and attention reads exactly
// those T rows. opt.n_seq must match the sequence count the cache was made with, because the layer
// offset depends on it.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const Hparams& hp, const KvCache& cache, int32_t il, int32_t T, ggml_tensor* mask,
                           ggml_tensor* positions, const PrefillOptions& opt) {
  CacheUse u;
  u.T = T;
  u.n_kv = T;
  u.seq = opt.seq;
  u.n_seq = opt.n_seq;
  u.flash = opt.use_flash;
  u.last_only = opt.last_only;
  return layer(ctx, gf, x, w, hp, cache, il, mask, positions, u);
}

// The default KvCache has a null k, which selects the path without a cache. That path never
// touches the graph, so passing a null one is fine.
ggml_tensor* block_full(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                        ggml_tensor* positions) {
  CacheUse u;
  u.T = static_cast<int32_t>(x->ne[1]);
  u.n_kv = u.T;
  u.flash = false;
  return layer(ctx, nullptr, x, w, hp, KvCache{}, 0, nullptr, positions, u);
}

// Here n_kv may be larger than T, so a chunk can attend to earlier chunks. Rows not yet written
// are then read as well, and the mask has to hide them. The defaults seq 0 and n_seq 1 assume a
// single-sequence cache.
ggml_tensor* block_prefill_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                 const Hparams& hp, const KvCache& cache, int32_t il, int32_t T, int32_t n_kv,
                                 ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  CacheUse u;
  u.T = T;
  u.n_kv = n_kv;
  u.rows = rows;
  u.flash = use_flash;
  return layer(ctx, gf, x, w, hp, cache, il, mask, positions, u);
}

// A step is a chunk of one token, so row and position each hold one entry.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                        const KvCache& cache, int32_t il, int32_t n_kv, ggml_tensor* mask, ggml_tensor* position,
                        ggml_tensor* row, bool use_flash) {
  return block_prefill_chunk(ctx, gf, x, w, hp, cache, il, 1, n_kv, mask, position, row, use_flash);
}

// n_batch also serves as the cache's sequence count in the layer offset, so it must equal the
// n_seq given to kv_init_batched. With 3 against 4, layer 1 would start inside layer 0's last
// slot. Returns null when flash attention is off.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const Hparams& hp, const KvCache& cache, int32_t il, int32_t n_kv, int32_t n_batch,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  CacheUse u;
  u.T = 1;
  u.B = n_batch;
  u.n_kv = n_kv;
  u.n_seq = n_batch;
  u.rows = rows;
  u.flash = true;
  // Gives the tokens a time axis of length 1, [n_embd, 1, n_batch], so each sequence gets its own
  // cache slot and mask.
  return layer(ctx, gf, ggml_reshape_3d(ctx, x, x->ne[0], 1, n_batch), w, hp, cache, il, mask, positions, u);
}

// Attention reads only the first T rows of each slot, so the row indices have to stay below T for
// the new keys to be seen. As in the batched step, n_batch must equal the cache's sequence count,
// and null is returned without flash attention.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const Hparams& hp, const KvCache& cache, int32_t il, int32_t T, int32_t n_batch,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  CacheUse u;
  u.T = T;
  u.B = n_batch;
  u.n_kv = T;
  u.n_seq = n_batch;
  u.rows = rows;
  u.flash = true;
  return layer(ctx, gf, x, w, hp, cache, il, mask, positions, u);
}

}  // namespace transcribe::causal_lm
