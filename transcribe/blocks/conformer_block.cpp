// The conformer block: half-step feed-forward, attention, convolution,
// half-step feed-forward, output norm; with the streaming cache updates.
#include "blocks/conformer.hpp"
#include "blocks/graph.hpp"

namespace transcribe::conformer {

namespace {

// Builds the ggml graph for one conformer block and computes nothing itself: x passes through
// residual stages and a last norm, and the hook, if set, gets the tensor of each stage as it is
// created. With streaming caches, earlier frames are joined ahead of the new ones before
// attention. The updated caches are written by copy nodes put into cfg.graph, which run when the
// caller computes that graph.
void report(const StageHook* hook, const char* stage, ggml_tensor* t) {
  if (hook != nullptr && hook->fn != nullptr) hook->fn(hook->user, stage, t);
}

// The last `keep` frames (dimension 1) of x, copied into `out` within `graph`.
void save_tail(ggml_context* ctx, ggml_tensor* x, ggml_tensor* out, ggml_cgraph* graph) {
  // The size of out decides how much is kept, so x must hold at least that many frames: keeping 70
  // of 86 starts the view at frame 16.
  const int64_t keep = out->ne[1];
  ggml_tensor* tail = ggml_view_2d(ctx, x, x->ne[0], keep, x->nb[1], static_cast<size_t>(x->ne[1] - keep) * x->nb[1]);
  // No later node of the block reads this copy, so it has to be added to the graph by hand or the
  // cache would never be updated.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
}

}  // namespace

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                         const BlockConfig& cfg, const StageHook* hook) {
  ggml_tensor* x1 = build_feed_forward(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2,
                                       cfg.blas_products);
  report(hook, "after_ff1", x1);
  ggml_tensor* h = graph::layer_norm(ctx, x1, w.norm_att_w, w.norm_att_b);

  ggml_tensor* att = nullptr;
  const bool save = cfg.graph != nullptr;
  // Cached keys and values take precedence over cached inputs, and with them only the new frames
  // go through the key and value projections.
  if (cfg.att_cache_in != nullptr && cfg.k_cache_in != nullptr && cfg.v_cache_in != nullptr) {
    ggml_tensor* k_all = ggml_concat(ctx, cfg.k_cache_in, graph::linear(ctx, w.wk, w.bk, h), 1);
    ggml_tensor* v_all = ggml_concat(ctx, cfg.v_cache_in, graph::linear(ctx, w.wv, w.bv, h), 1);
    if (save && cfg.k_cache_out != nullptr && cfg.v_cache_out != nullptr) {
      save_tail(ctx, k_all, cfg.k_cache_out, cfg.graph);
      save_tail(ctx, v_all, cfg.v_cache_out, cfg.graph);
    }
    att = build_rel_pos_attention(ctx, h, pos_emb, w, cfg, nullptr, k_all, v_all);
  } else if (cfg.att_cache_in != nullptr) {
    ggml_tensor* x_kv = ggml_concat(ctx, cfg.att_cache_in, h, 1);
    if (save && cfg.att_cache_out != nullptr) save_tail(ctx, x_kv, cfg.att_cache_out, cfg.graph);
    att = build_rel_pos_attention(ctx, x_kv, pos_emb, w, cfg, h, nullptr, nullptr);
  } else {
    att = build_rel_pos_attention(ctx, h, pos_emb, w, cfg, nullptr, nullptr, nullptr);
  }
  // The caller has to check for null, and by then the cache copies may already be in cfg.graph.
  if (att == nullptr) return nullptr;
  ggml_tensor* x2 = ggml_add(ctx, x1, att);
  report(hook, "after_attn", x2);

  ggml_tensor* hc = graph::layer_norm(ctx, x2, w.norm_conv_w, w.norm_conv_b);
  ggml_tensor* x3 = ggml_add(ctx, x2, build_conv_module(ctx, hc, w, cfg));
  report(hook, "after_conv", x3);
  ggml_tensor* x4 = build_feed_forward(ctx, x3, w.norm_ff2_w, w.norm_ff2_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2,
                                       cfg.blas_products);
  report(hook, "after_ff2", x4);
  ggml_tensor* out = graph::layer_norm(ctx, x4, w.norm_out_w, w.norm_out_b);
  report(hook, "out", out);
  return out;
}

}  // namespace transcribe::conformer
