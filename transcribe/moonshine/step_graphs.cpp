// The decoder step graphs that GPU backends build once per run and feed one
// token (per utterance) at a time: keys and values go into the cache row the
// step names, and attention reads a fixed window of rows under a mask.
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "moonshine/graphs.hpp"

namespace transcribe::moonshine {

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int32_t max_n_kv,
                           int32_t T_enc, bool flash) {
  StepGraph g;
  if (T_enc < 1 || max_n_kv < 1 || ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  const int32_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H;
  const int32_t hd_pad = padded_head(hd, hp.pad_head_dim_to_multiple_of);
  const int32_t n_rot = rotary_dims(hd, hp.partial_rotary_factor);
  g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  g.max_n_kv = max_n_kv;
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return g;
  }
  const size_t es = ggml_element_size(kv.k_self);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_id);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayer& L = w.dec_layers[l];
    ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_self, nullptr);
    ggml_tensor* q = rope(ctx, ggml_reshape_3d(ctx, matmul(ctx, L.self_q, h), hd, H, 1), g.pos_id, n_rot, hp.rope_theta);
    ggml_tensor* k = rope(ctx, ggml_reshape_3d(ctx, matmul(ctx, L.self_k, h), hd, H, 1), g.pos_id, n_rot, hp.rope_theta);
    ggml_tensor* v = matmul(ctx, L.self_v, h);
    const size_t off = static_cast<size_t>(l) * kv.n_ctx * D * es;
    ggml_tensor* k_rows = ggml_view_2d(ctx, kv.k_self, D, kv.n_ctx, D * es, off);
    ggml_tensor* v_rows = ggml_view_2d(ctx, kv.v_self, D, kv.n_ctx, D * es, off);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_rows, ggml_reshape_2d(ctx, k, D, 1), g.kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_rows, v, g.kv_idx));
    ggml_tensor* K = ggml_view_3d(ctx, kv.k_self, hd, max_n_kv, H, D * es, hd * es, off);
    ggml_tensor* V = ggml_view_3d(ctx, kv.v_self, hd, max_n_kv, H, D * es, hd * es, off);
    ggml_tensor* a = attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), K, V, g.mask, hd, hd_pad, flash);
    x = ggml_add(ctx, x, matmul(ctx, L.self_out, ggml_reshape_2d(ctx, a, D, 1)));
    h = graph::layer_norm(ctx, x, L.norm_cross, nullptr);
    x = ggml_add(ctx, x,
                 build_cross_attention(ctx, h, kv, L.cross_q, L.cross_out, hp, H, D, static_cast<int32_t>(l), T_enc, flash));
    h = graph::layer_norm(ctx, x, L.norm_ffn, nullptr);
    x = ggml_add(ctx, x, build_gated_ffn(ctx, h, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b, hp.dec_ffn_dim));
  }
  x = graph::layer_norm(ctx, x, w.dec_final_norm, nullptr);
  g.argmax = ggml_argmax(ctx, matmul(ctx, w.token_embd, x));
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                    int32_t T_enc_max, int32_t n) {
  CrossKvGraph g;
  if (ctx == nullptr || T_enc_max < 1 || n < 1) return g;
  const int64_t D = hp.dec_d_model;
  g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc_max, n), "dec.encoder_out");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) return g;
  const size_t es = ggml_element_size(kv.k_cross);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayer& L = w.dec_layers[l];
    const size_t off = l * static_cast<size_t>(n) * T_enc_max * D * es;
    ggml_tensor* kd = ggml_view_3d(ctx, kv.k_cross, D, T_enc_max, n, D * es, T_enc_max * D * es, off);
    ggml_tensor* vd = ggml_view_3d(ctx, kv.v_cross, D, T_enc_max, n, D * es, T_enc_max * D * es, off);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, matmul(ctx, L.cross_k, g.encoder_out), kd));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, matmul(ctx, L.cross_v, g.encoder_out), vd));
  }
  g.graph = gf;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          int32_t max_n_kv, int32_t T_enc_max, int32_t n, bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || T_enc_max < 1 || n < 1) return g;
  if (!flash) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step(batched): requires flash path");
    return g;
  }
  if (max_n_kv > kv.n_ctx) return g;
  const int32_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H;
  const int32_t hd_pad = padded_head(hd, hp.pad_head_dim_to_multiple_of);
  const int32_t n_rot = rotary_dims(hd, hp.partial_rotary_factor);
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.self_mask");
  g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc_max, 1, 1, n), "step.cross_mask");
  // Uploaded once for every step: kept out of the allocator's reuse.
  ggml_set_output(g.cross_mask);
  g.max_n_kv = max_n_kv;
  g.n = n;
  ggml_cgraph* gf = new_graph(ctx, 16384);
  if (gf == nullptr) return g;
  const size_t es = ggml_element_size(kv.k_self);
  const size_t ctx_bytes = static_cast<size_t>(kv.n_ctx) * D * es, cross_bytes = static_cast<size_t>(T_enc_max) * D * es;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);  // [D, n]
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayer& L = w.dec_layers[l];
    ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_self, nullptr);
    ggml_tensor* q = rope(ctx, ggml_reshape_3d(ctx, matmul(ctx, L.self_q, h), hd, H, n), g.pos_ids, n_rot, hp.rope_theta);
    ggml_tensor* k = rope(ctx, ggml_reshape_3d(ctx, matmul(ctx, L.self_k, h), hd, H, n), g.pos_ids, n_rot, hp.rope_theta);
    ggml_tensor* v = matmul(ctx, L.self_v, h);
    const size_t off = l * n * ctx_bytes;
    ggml_tensor* k_rows = ggml_view_3d(ctx, kv.k_self, D, kv.n_ctx, n, D * es, ctx_bytes, off);
    ggml_tensor* v_rows = ggml_view_3d(ctx, kv.v_self, D, kv.n_ctx, n, D * es, ctx_bytes, off);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_rows, ggml_reshape_3d(ctx, k, D, 1, n), g.kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_rows, ggml_reshape_3d(ctx, v, D, 1, n), g.kv_idx));
    ggml_tensor* K = ggml_view_4d(ctx, kv.k_self, hd, max_n_kv, H, n, D * es, hd * es, ctx_bytes, off);
    ggml_tensor* V = ggml_view_4d(ctx, kv.v_self, hd, max_n_kv, H, n, D * es, hd * es, ctx_bytes, off);
    ggml_tensor* qh = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, n), 0, 2, 1, 3);  // [hd, 1, H, n]
    ggml_tensor* a = attention(ctx, qh, K, V, g.self_mask, hd, hd_pad, true);
    x = ggml_add(ctx, x, matmul(ctx, L.self_out, ggml_reshape_2d(ctx, a, D, n)));

    h = graph::layer_norm(ctx, x, L.norm_cross, nullptr);
    ggml_tensor* cq = ggml_permute(ctx, ggml_reshape_4d(ctx, matmul(ctx, L.cross_q, h), hd, H, 1, n), 0, 2, 1, 3);
    const size_t coff = l * n * cross_bytes;
    ggml_tensor* CK = ggml_view_4d(ctx, kv.k_cross, hd, T_enc_max, H, n, D * es, hd * es, cross_bytes, coff);
    ggml_tensor* CV = ggml_view_4d(ctx, kv.v_cross, hd, T_enc_max, H, n, D * es, hd * es, cross_bytes, coff);
    a = attention(ctx, cq, CK, CV, g.cross_mask, hd, hd_pad, true);
    x = ggml_add(ctx, x, matmul(ctx, L.cross_out, ggml_reshape_2d(ctx, a, D, n)));
    h = graph::layer_norm(ctx, x, L.norm_ffn, nullptr);
    x = ggml_add(ctx, x, build_gated_ffn(ctx, h, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b, hp.dec_ffn_dim));
  }
  x = graph::layer_norm(ctx, x, w.dec_final_norm, nullptr);
  g.argmax = ggml_argmax(ctx, matmul(ctx, w.token_embd, x));
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::moonshine
