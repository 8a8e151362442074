// The prefill graph of a MOSS prompt, whole or in chunks.
#include <cstdio>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "moss/model.hpp"

namespace transcribe::moss {

ChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossModel& m, const causal_lm::KvCache& cache,
                                     int32_t T_chunk, int32_t max_n_kv, bool use_flash, bool last, bool keep) {
  constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
  ChunkGraph g;
  g.T_chunk = T_chunk;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || T_chunk < 1 || max_n_kv < T_chunk) {
    log_printf(kErr, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(kErr, "moss decoder: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(kErr, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  const qwen3_asr::QwenAsrWeights& w = m.weights.lm;
  const int64_t H = m.hparams.dec_hidden;
  g.input_ids = moonshine::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_chunk), "dec.chunk.input_ids");
  g.audio_dense = moonshine::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_chunk), "dec.chunk.audio_dense");
  g.keep_mask = moonshine::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T_chunk), "dec.chunk.keep_mask");
  g.positions = moonshine::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_chunk), "dec.chunk.positions");
  g.kv_idx = moonshine::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T_chunk), "dec.chunk.kv_idx");
  g.attn_mask = moonshine::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, T_chunk), "dec.chunk.attn_mask");
  ggml_cgraph* gf = moonshine::new_graph(ctx, 16384);
  if (gf == nullptr) {
    log_printf(kErr, "moss decoder: ggml_new_graph_custom failed");
    return g;
  }
  auto kept = [&](ggml_tensor* t, const char* name) {
    if (!keep) return t;
    ggml_set_name(t, name);
    debug::mark_output(t);
    return t;
  };
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  if (keep) g.token_emb = kept(x, "dec.token_emb");
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep_mask), g.audio_dense);
  if (keep) g.audio_injected = kept(x, "dec.audio_injected");
  const causal_lm::Hparams lh = qwen3_asr::lm_hparams(m.lm_hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_prefill_chunk(ctx, gf, x, qwen3_asr::lm_layer(w.dec_layers[il]), lh, cache,
                                       static_cast<int32_t>(il), T_chunk, max_n_kv, g.attn_mask, g.positions, g.kv_idx,
                                       use_flash);
    if (x == nullptr) return g;
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
    if (keep && il == 0) g.block0 = kept(x, name);
    if (keep && il + 1 == w.dec_layers.size() && il != 0) g.block_last = kept(x, name);
  }
  if (!last) {
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
  }
  if (keep) {
    g.before_head = kept(ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hparams.rms_norm_eps), w.output_norm),
                         "dec.out_before_head");
    x = ggml_cont(ctx, ggml_view_2d(ctx, g.before_head, H, 1, g.before_head->nb[1],
                                    static_cast<size_t>(T_chunk - 1) * g.before_head->nb[1]));
  } else {
    x = ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(T_chunk - 1) * x->nb[1]);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_cont(ctx, x), m.hparams.rms_norm_eps), w.output_norm);
  }
  g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), m.hparams.dec_vocab_size);
  ggml_set_name(g.logits, "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_last, g.before_head})
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::moss
