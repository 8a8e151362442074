/*
 * Builds the decoder's graphs over a key/value cache that the caller owns. The cross graph fills
 * the cache from the encoder's output and so has to run before a prefill or step graph reads those
 * frames; the prefill writes n tokens at n_past, and the step graphs write one token per sequence
 * at a slot given as an input. All share the same embedding, layer and head helpers. The builders
 * only lay out nodes, never advance the cache's counters, and report failure by a null `graph`.
 */
#include "blocks/cross_decoder.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe::cross_decoder {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
using encdec::input;
using encdec::linear;
using encdec::new_graph;

// The head size is an integer division, so n_heads must not be zero and should divide the width:
// 1024 over 8 heads gives 128.
encdec::DecoderShape shape(const Decoder& d) {
  encdec::DecoderShape sh;
  sh.D = d.width;
  sh.H = d.n_heads;
  sh.hd_pad = d.width / d.n_heads;
  sh.ffn = d.relu ? encdec::FfnKind::relu : encdec::FfnKind::silu;
  return sh;
}

// Borrows the cache's tensors, which must therefore outlive the graph. T and n_seq come from the
// call and not from the cache, so a graph can address fewer frames or sequences than were
// allocated.
encdec::KvView view(const KvCache& kv, int32_t T, int32_t n_seq) {
  encdec::KvView v;
  v.k_self = kv.self_k, v.v_self = kv.self_v, v.k_cross = kv.cross_k, v.v_cross = kv.cross_v;
  v.n_ctx = kv.n_ctx;
  v.n_cross = T;
  v.n_seq = n_seq;
  return v;
}

// Token and position rows are summed before the norm. With a null g, as the step graphs pass,
// nothing is named or kept; otherwise the three stages are flagged as outputs so that the
// allocator does not reuse their memory before they are read.
ggml_tensor* embed(ggml_context* ctx, const Decoder& d, ggml_tensor* ids, ggml_tensor* pos, DecoderGraph* g) {
  ggml_tensor* te = ggml_get_rows(ctx, d.token_emb, ids);
  ggml_tensor* pe = ggml_get_rows(ctx, d.pos_enc, pos);
  ggml_tensor* x = graph::layer_norm(ctx, ggml_add(ctx, te, pe), d.embed_norm_w, d.embed_norm_b);
  if (g != nullptr) {
    g->token_emb = graph::set_name(te, "dec.token_emb");
    g->pos_emb = graph::set_name(pe, "dec.pos_emb");
    g->embed_norm = graph::set_name(x, "dec.embed_norm");
    for (ggml_tensor* t : {te, pe, x}) ggml_set_output(t);
  }
  return x;
}

// Returns raw scores, with no softmax. The graphs that choose a token can take the argmax
// directly, because softmax and log keep the order.
ggml_tensor* head(ggml_context* ctx, const Decoder& d, ggml_tensor* x, DecoderGraph* g) {
  ggml_tensor* h = graph::layer_norm(ctx, x, d.final_norm_w, d.final_norm_b);
  ggml_tensor* logits = linear(ctx, d.head_w, d.head_b, h);
  if (g != nullptr) {
    g->out_before_head = graph::set_name(h, "dec.out_before_head");
    debug::mark_output(h);
    g->logits_raw = graph::set_name(logits, "dec.logits_raw");
    ggml_set_output(logits);
  }
  return logits;
}

// The layers that may be dumped by name when sub-layer outputs are tapped.
bool tapped(const Decoder& d, int32_t l) {
  // First, middle and last: 12 layers give 0, 6 and 11. In a very short decoder these coincide,
  // and a single layer is tapped once.
  const auto L = static_cast<int32_t>(d.layers.size());
  return l < 64 && (l == 0 || l == L / 2 || l == L - 1);
}

// The slot vector must already be sized to the layer count, since it is indexed and not grown.
// `fmt` has to take exactly one int.
void name_tap(ggml_tensor* t, const char* fmt, int32_t l, std::vector<ggml_tensor*>& slot) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, l);
  ggml_set_name(t, name);
  ggml_set_output(t);
  slot[static_cast<size_t>(l)] = t;
}

}  // namespace

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T) {
  DecoderGraph g;
  if (ctx == nullptr || T < 1 || T > kv.t_enc) {
    log_printf(kErr, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", d.who, static_cast<void*>(ctx), T);
    return g;
  }
  g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.width, T), "dec.encoder_out");
  g.graph = new_graph(ctx, 4096);
  if (g.graph == nullptr) {
    log_printf(kErr, "%s cross_kv: ggml_new_graph_custom failed", d.who);
    return g;
  }
  const encdec::KvView v = view(kv, T, 1);
  // The graph has no result tensor to expand at the end: what it produces lives in the cache, and
  // write_cross is handed the graph for that purpose.
  for (size_t l = 0; l < d.layers.size(); ++l) {
    const encdec::DecoderLayer& L = d.layers[l];
    encdec::write_cross(ctx, g.graph, g.encoder_out, L.cross_k, L.cross_v, v, static_cast<int32_t>(l), L.cross_k_b,
                           L.cross_v_b);
  }
  return g;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_tokens,
                                    int32_t n_past, int32_t T, bool with_argmax, bool use_flash) {
  DecoderGraph g;
  const int32_t n = n_tokens;
  if (ctx == nullptr || n < 1 || T < 1) {
    log_printf(kErr, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", d.who, static_cast<void*>(ctx), n,
               T);
    return g;
  }
  // Writing past the cache or reading past the cross frames would abort inside ggml.
  if (n_past < 0 || n_past + n > kv.n_ctx || T > kv.t_enc) {
    log_printf(kErr, "%s decoder_kv: %d tokens at n_past=%d do not fit kv_cache.n_ctx=%d (T_enc=%d of %d)", d.who, n,
               n_past, kv.n_ctx, T, kv.t_enc);
    return g;
  }
  const size_t L = d.layers.size();
  g.block_out.assign(L, nullptr);
  // Either block_out or these three get filled, never both. With taps on, block_out keeps its null
  // slots, and the layers that are not tapped stay null here too, so readers must check each
  // entry.
  if (d.sublayer_taps) g.self_attn_out.assign(L, nullptr), g.cross_attn_out.assign(L, nullptr), g.ffn_out.assign(L, nullptr);
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
  ggml_tensor* x = embed(ctx, d, g.token_ids, g.pos_ids, &g);
  ggml_tensor* mask = nullptr;
  // A lone token may attend to all that came before it and to itself, so it needs no mask and
  // causal_mask stays null. Otherwise a row covers the past plus the new tokens: 4 tokens after 10
  // give [14, 4]. The caller fills F32 and the layers get an F16 cast.
  if (n >= 2) {
    g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_past + n, n), "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  // Created before the layers because each of them is handed the graph while it is being built.
  g.graph = new_graph(ctx, 8192);
  if (g.graph == nullptr) {
    log_printf(kErr, "%s decoder_kv: ggml_new_graph_custom failed", d.who);
    return g;
  }
  const encdec::DecoderShape sh = shape(d);
  const encdec::KvView v = view(kv, T, 1);
  for (size_t l = 0; l < L; ++l) {
    const auto li = static_cast<int32_t>(l);
    encdec::LayerTaps taps;
    x = encdec::decoder_layer(ctx, g.graph, x, d.layers[l], v, li, n_past, nullptr, mask, sh, use_flash, &taps);
    if (!d.sublayer_taps) {
      const std::string name = "dec.block." + std::to_string(l) + ".out";
      ggml_set_name(x, name.c_str());
      ggml_set_output(x);
      g.block_out[l] = x;
    } else if (tapped(d, li)) {
      name_tap(taps.self_attn, "dec.layer.%d.self_attn.out", li, g.self_attn_out);
      name_tap(taps.cross_attn, "dec.layer.%d.cross_attn.out", li, g.cross_attn_out);
      name_tap(taps.ffn, "dec.layer.%d.ffn.out", li, g.ffn_out);
    }
  }
  ggml_tensor* raw = head(ctx, d, x, &g);
  // logits and logits_raw are the same tensor unless the log-softmax is added, and the later
  // naming then applies to both.
  g.logits = raw;
  if (!with_argmax && d.log_softmax) g.logits = ggml_log(ctx, ggml_soft_max(ctx, raw));
  graph::set_name(g.logits, "dec.logits");
  ggml_set_output(g.logits);
  if (!with_argmax) {
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
  }
  ggml_tensor* last = raw;
  // Only the last prompt token predicts the next one, so its row is cut out before the argmax: for
  // n = 4 that is row 3, at three row strides.
  if (n >= 2) last = ggml_cont(ctx, ggml_view_2d(ctx, raw, raw->ne[0], 1, raw->nb[1], raw->nb[1] * (n - 1)));
  g.argmax = graph::set_name(ggml_argmax(ctx, last), "dec.argmax");
  ggml_set_output(g.argmax);
  // The raw logits are computed on the way to the argmax, so expanding from it alone is enough.
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Has no n_past: the position arrives through inputs, so one graph of fixed shape can serve every
// step whose slots fit in max_n_kv.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t max_n_kv, int32_t T,
                           bool use_flash) {
  StepGraph g;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv < 1 || T < 1) {
    log_printf(kErr, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", d.who, max_n_kv, T);
    return g;
  }
  if (max_n_kv > kv.n_ctx) {
    log_printf(kErr, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.who, max_n_kv, kv.n_ctx);
    return g;
  }
  g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  // Needed even for one token, unlike in the prefill: attention spans all max_n_kv slots,
  // including those not written yet, and the mask has to shut these out.
  g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  g.graph = new_graph(ctx, 8192);
  if (g.graph == nullptr) {
    log_printf(kErr, "%s step: ggml_new_graph_custom failed", d.who);
    return g;
  }
  ggml_tensor* x = embed(ctx, d, g.token_id, g.pos_id, nullptr);
  const encdec::DecoderShape sh = shape(d);
  const encdec::KvView v = view(kv, T, 1);
  // Only the shape changes, to the four dimensions the batched self mask has from the start.
  ggml_tensor* mask = ggml_reshape_4d(ctx, g.mask, max_n_kv, 1, 1, 1);
  for (size_t l = 0; l < d.layers.size(); ++l)
    x = encdec::decoder_step_layer(ctx, g.graph, x, d.layers[l], v, static_cast<int32_t>(l), max_n_kv, nullptr,
                                      g.kv_idx, mask, nullptr, sh, use_flash);
  g.argmax = graph::set_name(ggml_argmax(ctx, head(ctx, d, x, nullptr)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Like the single-sequence graph with a batch dimension: all B sequences take T_max frames, so
// shorter ones arrive padded. A refused argument or a failed graph returns without a log line, and
// the caller has to test `graph`.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T_max,
                                          int32_t B) {
  DecoderGraph g;
  if (ctx == nullptr || B < 1 || T_max < 1 || T_max > kv.t_enc || B > kv.n_seq) return g;
  g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d.width, T_max, B), "dec.encoder_out");
  g.graph = new_graph(ctx, 8192);
  if (g.graph == nullptr) return g;
  const encdec::KvView v = view(kv, T_max, B);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    const encdec::DecoderLayer& L = d.layers[l];
    encdec::write_cross(ctx, g.graph, g.encoder_out, L.cross_k, L.cross_v, v, static_cast<int32_t>(l), L.cross_k_b,
                           L.cross_v_b);
  }
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t max_n_kv,
                                          int32_t T_max, int32_t B, bool use_flash) {
  BatchedStepGraph g;
  // Set before the checks, so these two are filled even in a refused result and say nothing about
  // success.
  g.max_n_kv = max_n_kv;
  g.n_seq = B;
  if (ctx == nullptr || max_n_kv < 1 || T_max < 1 || B < 1) return g;
  // The layers below are built with flash attention fixed to true, so a caller who turned it off
  // is refused and not silently overridden.
  if (!use_flash) {
    log_printf(kErr, "%s step(batched): requires flash path", d.who);
    return g;
  }
  if (max_n_kv > kv.n_ctx || T_max > kv.t_enc || B > kv.n_seq) return g;
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
  // One slot per sequence, so sequences with prompts of different lengths can write at different
  // positions in the same step.
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
  // Each sequence has its own row, because the number of written slots can differ between them.
  g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.self_mask");
  // Uploaded once for every step of the graph.
  g.cross_mask = graph::keep_input(input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_max, 1, 1, B), "step.cross_mask"));
  g.graph = new_graph(ctx, 16384);
  if (g.graph == nullptr) return g;
  ggml_tensor* x = embed(ctx, d, g.token_ids, g.pos_ids, nullptr);
  const encdec::DecoderShape sh = shape(d);
  const encdec::KvView v = view(kv, T_max, B);
  for (size_t l = 0; l < d.layers.size(); ++l)
    x = encdec::decoder_step_layer(ctx, g.graph, x, d.layers[l], v, static_cast<int32_t>(l), max_n_kv, nullptr,
                                      g.kv_idx, g.self_mask, g.cross_mask, sh, true);
  g.argmax = graph::set_name(ggml_argmax(ctx, head(ctx, d, x, nullptr)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Walks the context's tensors and returns the first match. The result is null for a prefill of a
// single token, which creates no mask, so callers must allow for that. The name has to stay equal
// to the one given in build_decoder_graph_kv.
ggml_tensor* find_causal_mask(ggml_context* ctx) {
  if (ctx == nullptr) return nullptr;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
    if (t->type == GGML_TYPE_F32 && std::strcmp(ggml_get_name(t), "dec.causal_mask") == 0) return t;
  return nullptr;
}

}  // namespace transcribe::cross_decoder
