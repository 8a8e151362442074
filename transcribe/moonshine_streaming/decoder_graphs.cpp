// The graphs that put cross keys and values in place, the one-token decoder
// step over the cache and the batched step.
#include <cmath>
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/encdec_decoder.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "moonshine_streaming/graphs.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::DecoderShape;
using moonshine::input;
using moonshine::KvView;
using moonshine::matmul;
using moonshine::new_graph;

KvView view(const KvCache& kv, int32_t n_cross, int32_t n_seq) {
  return KvView{kv.k_self, kv.v_self, kv.k_cross, kv.v_cross, kv.n_ctx, n_cross, n_seq};
}

DecoderShape shape(const HParams& hp) {
  const int32_t hd = hp.dec_d_model / hp.dec_n_heads;
  const auto n_rot = static_cast<int32_t>(std::floor(hp.dec_head_dim * static_cast<double>(hp.partial_rotary_factor)));
  return DecoderShape{hp.dec_d_model, hp.dec_n_heads, moonshine::padded_head(hd, hp.pad_head_dim_to_multiple_of),
                      n_rot - n_rot % 2, hp.dec_ffn_dim, hp.rope_theta};
}

}  // namespace

CrossKvGraph build_cross_kv(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int32_t T) {
  CrossKvGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, T), "dec.encoder_in_adapted");
  ggml_cgraph* gf = new_graph(ctx, 4096);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  const KvView v = view(kv, T, 1);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    moonshine::write_cross(ctx, gf, g.input, w.dec_layers[l].cross_k, w.dec_layers[l].cross_v, v, static_cast<int32_t>(l));
  g.graph = gf;
  return g;
}

CrossKvProjGraph build_cross_kv_proj(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n) {
  CrossKvProjGraph g;
  if (ctx == nullptr || n < 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n), "dec.encoder_in_adapted.proj");
  ggml_cgraph* gf = new_graph(ctx, 4096);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return g;
  }
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    char name[64];
    ggml_tensor* k = matmul(ctx, w.dec_layers[l].cross_k, g.input);
    std::snprintf(name, sizeof(name), "xkv.proj.k.%zu", l);
    ggml_set_name(k, name);
    ggml_tensor* v = matmul(ctx, w.dec_layers[l].cross_v, g.input);
    std::snprintf(name, sizeof(name), "xkv.proj.v.%zu", l);
    ggml_set_name(v, name);
    ggml_set_output(k);
    ggml_set_output(v);
    g.k.push_back(k);
    g.v.push_back(v);
    ggml_build_forward_expand(gf, k);
    ggml_build_forward_expand(gf, v);
  }
  g.graph = gf;
  return g;
}

CrossKvCommitGraph build_cross_kv_commit(ggml_context* ctx, const HParams& hp, const KvCache& kv, int32_t T) {
  CrossKvCommitGraph g;
  if (T <= 0 || ctx == nullptr || kv.k_cross == nullptr || kv.v_cross == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T, kv.k_cross == nullptr || kv.v_cross == nullptr ? "null" : "ok");
    return g;
  }
  ggml_cgraph* gf = new_graph(ctx, 4096);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = hp.dec_d_model, n = D * T;
  const size_t es = ggml_element_size(kv.k_cross);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    char name[64];
    std::snprintf(name, sizeof(name), "xkv.commit.k_in.%d", l);
    ggml_tensor* k = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
    std::snprintf(name, sizeof(name), "xkv.commit.v_in.%d", l);
    ggml_tensor* v = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
    const size_t off = static_cast<size_t>(l) * n * es;
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_cross, n, off)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_cross, n, off)));
    g.k_in.push_back(k);
    g.v_in.push_back(v);
  }
  g.graph = gf;
  return g;
}

DecoderGraph build_decoder_kv(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                              int32_t n_tokens, int32_t n_past, int32_t T, bool argmax, bool flash) {
  DecoderGraph g;
  if (n_tokens <= 0 || T <= 0 || ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, T);
    return g;
  }
  const int32_t n_kv = n_past + n_tokens;
  if (n_past < 0 || n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return g;
  }
  const bool dump = n_past == 0;
  auto mark = [&](ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    if (dump) debug::mark_output(t);
    return t;
  };
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  g.token_emb = mark(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  g.embed_sum = mark(ggml_scale(ctx, g.token_emb, 1.0f), "dec.embed_sum");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  const KvView v = view(kv, T, 1);
  const DecoderShape sh = shape(hp);
  ggml_tensor* x = g.embed_sum;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = moonshine::decoder_layer(ctx, gf, x, w.dec_layers[l], v, static_cast<int32_t>(l), n_past, g.pos_ids, nullptr,
                                 sh, flash);
    if (dump && dump_layer_selected(static_cast<int32_t>(l), static_cast<int32_t>(w.dec_layers.size()))) {
      char name[64];
      std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
      mark(x, name);
    }
    if (dump) g.layers.push_back(x);
  }
  g.before_head = mark(graph::layer_norm(ctx, x, w.dec_final_norm, nullptr), "dec.out_before_head");
  g.logits_raw = mark(matmul(ctx, w.lm_head, g.before_head), "dec.logits_raw");
  ggml_set_output(g.logits_raw);
  if (!argmax) {
    g.logits = mark(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
  } else {
    g.logits = g.logits_raw;
    ggml_tensor* last = g.logits_raw;
    if (n_tokens > 1)
      last = ggml_view_2d(ctx, last, last->ne[0], 1, last->nb[1], static_cast<size_t>(n_tokens - 1) * last->nb[1]);
    g.argmax = ggml_argmax(ctx, last);
    ggml_set_name(g.argmax, "dec.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
  }
  g.graph = gf;
  return g;
}

CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                    int32_t T_max, int32_t n_seq) {
  CrossKvGraph g;
  if (T_max < 1 || n_seq < 1 || ctx == nullptr) return g;
  g.input = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.dec_d_model, T_max, n_seq), "dec.encoder_out");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) return g;
  const KvView v = view(kv, T_max, n_seq);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    moonshine::write_cross(ctx, gf, g.input, w.dec_layers[l].cross_k, w.dec_layers[l].cross_v, v, static_cast<int32_t>(l));
  g.graph = gf;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          int32_t W, int32_t T_max, int32_t n_seq, bool flash) {
  BatchedStepGraph g;
  if (n_seq <= 0 || W <= 0 || T_max <= 0 || ctx == nullptr) return g;
  if (!flash) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming step(batched): requires flash path");
    return g;
  }
  if (W > kv.n_ctx) return g;
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.pos_ids");
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_seq), "step.kv_idx");
  g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, W, 1, 1, n_seq), "step.self_mask");
  g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_max, 1, 1, n_seq), "step.cross_mask");
  // Uploaded once for every step: kept out of the allocator's reuse.
  ggml_set_output(g.cross_mask);
  g.W = W;
  g.n_seq = n_seq;
  ggml_cgraph* gf = new_graph(ctx, 16384);
  if (gf == nullptr) return g;
  const KvView v = view(kv, T_max, n_seq);
  const DecoderShape sh = shape(hp);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    x = moonshine::decoder_step_layer(ctx, gf, x, w.dec_layers[l], v, static_cast<int32_t>(l), W, g.pos_ids, g.kv_idx,
                                      g.self_mask, g.cross_mask, sh, true);
  x = graph::layer_norm(ctx, x, w.dec_final_norm, nullptr);
  g.argmax = ggml_argmax(ctx, matmul(ctx, w.lm_head, x));
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::moonshine_streaming
