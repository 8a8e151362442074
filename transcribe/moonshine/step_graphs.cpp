// The decoder step graphs that GPU backends build once per run and feed one
// token (per utterance) at a time: keys and values go into the cache row the
// step names, and attention reads a fixed window of rows under a mask.
#include "blocks/encdec.hpp"
#include "blocks/encdec_decoder.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "moonshine/graphs.hpp"

namespace transcribe::moonshine {

// Builds the graph for one token of one utterance without computing anything. Success shows only
// in g.graph, which is set last: after a late failure the input fields may already be filled, so
// callers must test graph and not the inputs.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int32_t max_n_kv,
                           int32_t T_enc, bool flash) {
  StepGraph g;
  if (T_enc < 1 || max_n_kv < 1 || ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  // A window wider than the cache would have attention read rows that do not exist.
  if (max_n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  // The position goes to the layers apart from kv_idx, which names the cache row to write. As both
  // are inputs, one graph serves each step.
  g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, 1), "step.kv_idx");
  g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  g.max_n_kv = max_n_kv;
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return g;
  }
  KvView v = kv.view();
  // v is a local copy, so setting its frame and sequence counts shapes this graph and leaves the
  // cache object unchanged.
  v.n_cross = T_enc;
  v.n_seq = 1;
  const DecoderShape sh = decoder_shape(hp);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_id);
  // The null argument stands where the batched builder passes its cross mask. A single utterance
  // has no padded frames, so all T_enc of them may be attended to.
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    x = decoder_step_layer(ctx, gf, x, w.dec_layers[l], v, static_cast<int32_t>(l), max_n_kv, g.pos_id, g.kv_idx,
                           g.mask, nullptr, sh, flash);
  x = graph::layer_norm(ctx, x, w.dec_final_norm, nullptr);
  // Choosing the token inside the graph means one integer is read back per step instead of a score
  // for each vocabulary entry.
  g.argmax = ggml_argmax(ctx, matmul(ctx, w.token_embd, x));
  ggml_set_name(g.argmax, "step.argmax");
  // Marked as an output so that the allocator does not reuse its memory before the caller has read
  // it.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

// Fills the cross keys and values for n utterances at once, all laid out at the longest one's
// length. With 40 and 25 frames, T_enc_max is 40 and frames 25 to 39 of the second are padding,
// which the step graph's cross mask has to hide.
CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                    int32_t T_enc_max, int32_t n) {
  CrossKvGraph g;
  if (ctx == nullptr || T_enc_max < 1 || n < 1) return g;
  g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.dec_d_model, T_enc_max, n), "dec.encoder_out");
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) return g;
  KvView v = kv.view();
  v.n_cross = T_enc_max;
  v.n_seq = n;
  // The graph is passed to write_cross because nothing here uses a result of the writes or adds
  // them to the graph.
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    write_cross(ctx, gf, g.encoder_out, w.dec_layers[l].cross_k, w.dec_layers[l].cross_v, v, static_cast<int32_t>(l));
  g.graph = gf;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          int32_t max_n_kv, int32_t T_enc_max, int32_t n, bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || T_enc_max < 1 || n < 1) return g;
  // The layers below are built with flash fixed to true, so a request without it is refused
  // instead of being quietly overridden.
  if (!flash) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step(batched): requires flash path");
    return g;
  }
  if (max_n_kv > kv.n_ctx) return g;
  g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  // One cache row per utterance, so the members of a batch may stand at different lengths. The
  // self mask likewise has a separate window for each of the n.
  g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.self_mask");
  g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc_max, 1, 1, n), "step.cross_mask");
  // Uploaded once for every step: kept out of the allocator's reuse.
  ggml_set_output(g.cross_mask);
  g.max_n_kv = max_n_kv;
  g.n = n;
  ggml_cgraph* gf = new_graph(ctx, 16384);
  if (gf == nullptr) return g;
  KvView v = kv.view();
  v.n_cross = T_enc_max;
  v.n_seq = n;
  const DecoderShape sh = decoder_shape(hp);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);  // [D, n]
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    x = decoder_step_layer(ctx, gf, x, w.dec_layers[l], v, static_cast<int32_t>(l), max_n_kv, g.pos_ids, g.kv_idx,
                           g.self_mask, g.cross_mask, sh, true);
  x = graph::layer_norm(ctx, x, w.dec_final_norm, nullptr);
  // The maximum is taken over the vocabulary, which leaves n token ids, one per utterance in batch
  // order.
  g.argmax = ggml_argmax(ctx, matmul(ctx, w.token_embd, x));
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::moonshine
