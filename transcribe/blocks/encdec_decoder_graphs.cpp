/*
 * Checks sizes, creates named input tensors and wires the decoder layers over a shared key/value
 * cache into graphs that the caller allocates, feeds and computes. A cross graph has to be
 * computed first, since the decoder and step graphs read its frames from the cache. Self rows
 * build up there from run to run, so runs must follow token order. On failure a builder returns
 * its record with a null `graph`; inputs may already be set by then, so test `graph`, not them.
 */
#include "blocks/encdec_decoder_graphs.hpp"

#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"

namespace transcribe::encdec {
namespace {

// A cache sized for a batch is addressed with the layout of the sequences at hand.
KvView cache_view(const DecoderKvCache& kv, int32_t n_cross, int32_t n_seq) {
  // Both counts are part of a layer's address, so graphs that read must use the values the cross
  // graph was built with. With one sequence and D 8, layer 1 starts at value 400 for 50 frames but
  // at 480 for 60; a mismatch reads the wrong frames without an error.
  KvView v = kv.view();
  v.n_cross = n_cross;
  v.n_seq = n_seq;
  return v;
}

// Nothing is returned, as the result is what the graph leaves in the cache; write_cross adds its
// own writes to the graph.
void put_cross(ggml_context* ctx, ggml_cgraph* gf, const DecoderStack& d, ggml_tensor* enc, const KvView& v) {
  const std::vector<DecoderLayer>& layers = *d.layers;
  for (size_t l = 0; l < layers.size(); ++l)
    write_cross(ctx, gf, enc, layers[l].cross_k, layers[l].cross_v, v, static_cast<int32_t>(l));
}

// The final norm, the head and the choice of each column; `logits`, when
// asked, gets the head's output the choice was made from.
ggml_tensor* choose(ggml_context* ctx, ggml_cgraph* gf, const DecoderStack& d, ggml_tensor* x,
                    ggml_tensor** logits = nullptr) {
  x = graph::layer_norm(ctx, x, d.final_norm, nullptr);
  // The choice is made on raw scores: a softmax keeps their order and would pick the same token.
  ggml_tensor* raw = matmul(ctx, d.head, x);
  ggml_tensor* argmax = ggml_argmax(ctx, raw);
  ggml_set_name(argmax, "step.argmax");
  ggml_set_output(argmax);
  // The graph allocator does not reuse an output's memory. Without the mark the logits could be
  // overwritten once argmax has read them.
  if (logits != nullptr) {
    ggml_set_output(raw);
    *logits = raw;
  }
  ggml_build_forward_expand(gf, argmax);
  return argmax;
}

}  // namespace

// The fields are filled by position, so their order in DecoderShape matters; `ffn` is left out and
// keeps its default, gated. Padding goes by the decoder's own head width, the rotated share by
// head_dim, which may differ.
DecoderShape decoder_shape(const EncDecHParams& hp, int32_t head_dim) {
  const int32_t hd = hp.dec_d_model / hp.dec_n_heads;
  return DecoderShape{hp.dec_d_model, hp.dec_n_heads, padded_head(hd, hp.pad_head_dim_to_multiple_of),
                      rotary_dims(head_dim, hp.partial_rotary_factor), hp.dec_ffn_dim, hp.rope_theta};
}

CrossKvGraph build_cross_kv(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t T,
                            const char* input_name) {
  CrossKvGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", d.who,
               static_cast<void*>(ctx), T);
    return g;
  }
  // A two-dimensional tensor has a third extent of 1, so write_cross sees one sequence and can
  // fill the padded copies too.
  g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.shape.D, T), input_name);
  ggml_cgraph* gf = new_graph(ctx, 4096);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s cross_kv: ggml_new_graph_custom failed", d.who);
    return g;
  }
  put_cross(ctx, gf, d, g.encoder_out, cache_view(kv, T, 1));
  g.graph = gf;
  return g;
}

// With two or more sequences only the plain cache is filled. All T_max frames of each are written,
// so a shorter sequence relies on the step's cross mask to hide its tail.
CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t T_max,
                                    int32_t n_seq) {
  CrossKvGraph g;
  if (ctx == nullptr || T_max < 1 || n_seq < 1) return g;
  g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d.shape.D, T_max, n_seq), "dec.encoder_out");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) return g;
  put_cross(ctx, gf, d, g.encoder_out, cache_view(kv, T_max, n_seq));
  g.graph = gf;
  return g;
}

DecoderGraph build_decoder_kv(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t n_tokens,
                              int32_t n_past, int32_t T, bool argmax, bool flash) {
  DecoderGraph g;
  if (T < 1 || n_tokens < 1 || ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", d.who,
               static_cast<void*>(ctx), n_tokens, T);
    return g;
  }
  const int32_t n_kv = n_past + n_tokens;
  // A row past n_ctx would land in the next layer. With n_ctx 8 and n_past 6, 2 tokens fit, while
  // 3 give n_kv 9 and are refused.
  if (n_past < 0 || n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", d.who, n_kv, kv.n_ctx);
    return g;
  }
  // Only a run from position 0 marks its intermediate stages and fills g.layers; in later runs
  // their memory may be reused.
  const bool dump = n_past == 0;
  auto stage = [&](ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    if (dump) debug::mark_output(t);
    return t;
  };
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // A lone token may look at every row up to its own and needs no mask. With n_past 2 and 2 tokens
  // the mask is [4, 2]: the first token must not see row 3, the second sees all four.
  if (n_tokens >= 2) {
    g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.token_emb = stage(ggml_get_rows(ctx, d.token_embd, g.token_ids), "dec.token_emb");
  // Scaling by 1 changes no value but gives a second tensor; naming token_emb again would replace
  // its first name.
  g.embed_sum = stage(ggml_scale(ctx, g.token_emb, 1.0f), "dec.embed_sum");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", d.who);
    return g;
  }
  const KvView v = cache_view(kv, T, 1);
  const std::vector<DecoderLayer>& layers = *d.layers;
  ggml_tensor* x = g.embed_sum;
  for (size_t l = 0; l < layers.size(); ++l) {
    x = decoder_layer(ctx, gf, x, layers[l], v, static_cast<int32_t>(l), n_past, g.pos_ids, mask, d.shape, flash);
    char name[64];
    std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
    stage(x, name);
    if (dump) g.layers.push_back(x);
  }
  g.before_head = stage(graph::layer_norm(ctx, x, d.final_norm, nullptr), "dec.out_before_head");
  g.logits_raw = stage(matmul(ctx, d.head, g.before_head), "dec.logits_raw");  // [V, n_tokens]
  ggml_set_output(g.logits_raw);
  if (!argmax) {
    g.logits = stage(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  } else {
    g.logits = g.logits_raw;
    ggml_tensor* last = g.logits_raw;
    // Only the last column decides the next token. With 3 tokens and 10 F32 scores each, nb[1] is
    // 40 and the view starts at byte 80.
    if (n_tokens > 1)
      last = ggml_view_2d(ctx, last, last->ne[0], 1, last->nb[1], static_cast<size_t>(n_tokens - 1) * last->nb[1]);
    g.argmax = ggml_argmax(ctx, last);
    ggml_set_name(g.argmax, "dec.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
  }
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// n_kv is fixed for the life of the graph, and kv_idx has to stay below it for the new row to be
// seen. At position 5 with n_kv 64, the caller sets kv_idx 5 and a mask that opens rows 0 to 5 and
// hides 6 to 63.
StepGraph build_step_graph(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv, int32_t n_kv, int32_t T,
                           bool flash) {
  StepGraph g;
  if (T < 1 || n_kv < 1 || ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", d.who, n_kv, T);
    return g;
  }
  if (n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.who, n_kv, kv.n_ctx);
    return g;
  }
  g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, 1), "step.kv_idx");
  g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: ggml_new_graph_custom failed", d.who);
    return g;
  }
  const KvView v = cache_view(kv, T, 1);
  const std::vector<DecoderLayer>& layers = *d.layers;
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.token_id);
  // A single sequence has no longer neighbour to be padded to, so the cross mask is null.
  for (size_t l = 0; l < layers.size(); ++l)
    x = decoder_step_layer(ctx, gf, x, layers[l], v, static_cast<int32_t>(l), n_kv, g.pos_id, g.kv_idx, g.mask,
                           nullptr, d.shape, flash);
  g.argmax = choose(ctx, gf, d, x, &g.logits);
  g.graph = gf;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderStack& d, const DecoderKvCache& kv,
                                          int32_t n_kv, int32_t T_max, int32_t n_seq, bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || n_kv < 1 || T_max < 1 || n_seq < 1) return g;
  if (!flash) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step(batched): requires flash path", d.who);
    return g;
  }
  if (n_kv > kv.n_ctx) return g;
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.pos_ids");
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_seq), "step.kv_idx");
  // The third extent of 1 lets one mask serve all heads; the fourth gives each sequence its own,
  // so their lengths may differ.
  g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_seq), "step.self_mask");
  // Uploaded once for every step of the graph.
  g.cross_mask = graph::keep_input(input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_max, 1, 1, n_seq), "step.cross_mask"));
  ggml_cgraph* gf = new_graph(ctx, 16384);
  if (gf == nullptr) return g;
  const KvView v = cache_view(kv, T_max, n_seq);
  const std::vector<DecoderLayer>& layers = *d.layers;
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.token_ids);  // [D, n_seq]
  for (size_t l = 0; l < layers.size(); ++l)
    x = decoder_step_layer(ctx, gf, x, layers[l], v, static_cast<int32_t>(l), n_kv, g.pos_ids, g.kv_idx, g.self_mask,
                           g.cross_mask, d.shape, true);
  // Logits are not asked for here, so only the chosen tokens are kept for reading after a run.
  g.argmax = choose(ctx, gf, d, x);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::encdec
