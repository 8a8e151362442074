// The decoder graphs: token embeddings with the audio rows put in place of
// the placeholders, the shared causal-LM layers, the final norm and the
// head tied to the embedding.
#include "blocks/audio_lm/decoder.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"

namespace transcribe::audio_lm {

namespace {

// Builds the ggml graphs that run a prompt, or one more token, through the causal-LM layers
// against a key/value cache. The builders follow one path: check the arguments, create the named
// inputs, embed the tokens, pass them through every layer, then apply the final norm and the head.
// They only describe the work; the caller allocates the graph, uploads the inputs and computes it.
// `graph` is set last, so a null `graph` in the result means that building failed, even if some
// inputs are already set. upload_prefill_inputs fills the inputs of the batched prefill.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// A separate output matrix wins over the embedding table if there is one. Either is [H, V], so
// multiplying by [H, n] rows gives [V, n] logits with no transpose. A multiplier of 1 adds no
// node.
ggml_tensor* logits_of(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp) {
  ggml_tensor* l = ggml_mul_mat(ctx, w.output != nullptr ? w.output : w.token_embd, x);
  return hp.dec_logits_multiplier != 1.0f ? ggml_scale(ctx, l, hp.dec_logits_multiplier) : l;
}

// Final norm and head over [H, n] rows: [V, n] logits.
ggml_tensor* head(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp) {
  // ggml_rms_norm has no weights of its own; the learned scale is this multiplication, broadcast
  // over the rows.
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  return logits_of(ctx, x, w, hp);
}

// The prefill builders call this after the audio rows are in place, so the multiplier scales audio
// and text rows alike.
ggml_tensor* embedded(ggml_context* ctx, ggml_tensor* x, const HParams& hp) {
  return hp.dec_embedding_multiplier != 1.0f ? ggml_scale(ctx, x, hp.dec_embedding_multiplier) : x;
}

}  // namespace

// The prompt must be one run of text, one run of audio and one run of text, in that order. The
// audio rows are spliced in by concatenation, so the three lengths are fixed into the graph, and a
// prompt with another split needs a new one.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                        const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, bool use_flash, bool last_only,
                                        int32_t cache_slot, int32_t slots_per_layer) {
  PrefillGraph g;
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
    log_printf(kErr, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  // The sum is taken in 64 bits so that large lengths can't wrap round and match by accident. For
  // example, 5 + 100 + 7 needs T_prompt = 112.
  if (prefix_len < 0 || suffix_len < 0 || static_cast<int64_t>(prefix_len) + T_enc + suffix_len != T_prompt) {
    log_printf(kErr, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
               T_enc, suffix_len, T_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(kErr, "qwen3_asr decoder: kv_cache not initialized");
    return g;
  }
  if (T_prompt > cache.n_ctx) {
    log_printf(kErr, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
    return g;
  }
  const int64_t H = hp.dec_hidden;
  g.input_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
  // The encoder rows are joined to token embeddings below, and ggml_concat needs equal widths, so
  // enc_output_dim must equal dec_hidden whenever there is text around the audio.
  g.enc_out = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_output_dim, T_enc), "dec.enc_out");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
  g.attn_mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
  ggml_cgraph* gf = graph::checked_graph(ctx, 16384, "qwen3_asr decoder: ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  // The whole prompt is looked up, placeholders included; the views below simply pass over the
  // placeholder rows.
  ggml_tensor* emb = graph::named_kept(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.token_emb = emb;
  ggml_tensor* x = g.enc_out;
  const size_t es = ggml_element_size(emb);
  // Each side is joined only if it has rows, along dimension 1, the row axis. With a prefix of 5,
  // 100 audio rows and a suffix of 7, the result is embedding rows 0 to 4, the audio, then
  // embedding rows 105 to 111.
  if (prefix_len >= 1)
    x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix_len, H * es, 0)), x, 1);
  if (suffix_len >= 1)
    x = ggml_concat(ctx, x,
                    ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix_len, H * es,
                                                static_cast<size_t>(prefix_len + T_enc) * H * es)),
                    1);
  if (x == g.enc_out) x = ggml_cont(ctx, x);  // a node of its own to carry the name
  g.audio_injected = graph::named_kept(x, "dec.audio_injected");
  // The scaling comes after the naming, so the kept "dec.audio_injected" holds the unscaled rows.
  x = embedded(ctx, x, hp);
  const causal_lm::Hparams lh = lm_hparams(hp);
  const int32_t n_layers = static_cast<int32_t>(w.dec_layers.size());
  for (int32_t il = 0; il < n_layers; ++il) {
    causal_lm::PrefillOptions opt;
    opt.use_flash = use_flash;
    // Only the last layer may drop the other rows: each earlier one has to hand the whole prompt
    // to the layer after it.
    opt.last_only = last_only && il == n_layers - 1;
    opt.seq = cache_slot;
    opt.n_seq = slots_per_layer;
    x = causal_lm::block_prefill(ctx, gf, x, lm_layer(w.dec_layers[static_cast<size_t>(il)]), lh, cache, il, T_prompt,
                                 g.attn_mask, g.positions, opt);
    if (il == 0) g.block0_out = graph::named_kept(x, "dec.block.0.out");
    // With 4 layers, blocks 0, 2 and 3 are kept. With 2 layers the middle index is 1, which is
    // also the last, so mid_block_out stays null and no block is named twice.
    if (il == n_layers / 2 && il != 0 && il != n_layers - 1) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", il);
      g.mid_block_out = graph::named_kept(x, name);
    }
    if (il == n_layers - 1 && n_layers > 1) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", il);
      g.last_block_out = graph::named_kept(x, name);
    }
  }
  // The norm is applied here and not through head(), because its result is kept under a name
  // before the logits are taken.
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = graph::named_kept(x, "dec.out_before_head");
  // Without last_only, x still has every prompt row, and the head needs just the final one: row
  // 111 of 112. With last_only, the last layer has already cut x to that row.
  if (!last_only) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(T_prompt - 1) * x->nb[1]));
  x = ggml_reshape_1d(ctx, logits_of(ctx, x, w, hp), hp.dec_vocab_size);
  ggml_set_name(x, "dec.logits_raw");
  ggml_set_output(x);
  g.logits = g.logits_raw = x;
  ggml_build_forward_expand(gf, x);
  // Most of these already lie on the path to the logits, and expanding them again adds nothing.
  // The token embeddings do not if the prompt is all audio, with neither prefix nor suffix; they
  // would then be left out of the graph without this loop.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0_out, g.mid_block_out, g.last_block_out,
                         g.out_before_head})
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}

// Runs one token. The graph's shape depends on max_n_kv and not on how far decoding has got: the
// token, its position, its cache row and the mask are all inputs, so a later step can differ in
// their values alone.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                  const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash) {
  StepGraph g;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv <= 0) {
    log_printf(kErr, "qwen3_asr step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    log_printf(kErr, "qwen3_asr step: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(kErr, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.input_id = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  g.position = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  g.kv_idx = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  ggml_cgraph* gf = graph::checked_graph(ctx, 8192, "qwen3_asr step: ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  ggml_tensor* x = embedded(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp);
  const causal_lm::Hparams lh = lm_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il)
    x = causal_lm::block_step(ctx, gf, x, lm_layer(w.dec_layers[il]), lh, cache, static_cast<int32_t>(il), max_n_kv,
                              g.mask, g.position, g.kv_idx, use_flash);
  // The argmax is taken inside the graph, so a greedy caller reads back one id and not the whole
  // vocabulary. Only the argmax is marked as an output; the logits have no field in StepGraph and
  // are reachable by name.
  ggml_tensor* logits = ggml_reshape_1d(ctx, head(ctx, x, w, hp), hp.dec_vocab_size);
  ggml_set_name(logits, "step.logits");
  g.argmax = ggml_argmax(ctx, logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, logits);
  g.graph = gf;
  return g;
}

// Runs prompts of different lengths together, each padded at its end to T_prompt_max. Audio can
// start at a different row in each prompt, so it is mixed in by a mask and not by concatenation.
// The cache must have been made for exactly n_batch sequences.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                       const HParams& hp, const causal_lm::KvCache& cache,
                                                       int32_t T_prompt_max, int32_t T_enc_max, int32_t n_batch,
                                                       bool use_flash) {
  BatchedPrefillGraph g;
  g.T_prompt_max = T_prompt_max;
  g.T_enc_max = T_enc_max;
  g.n_batch = n_batch;
  if (T_prompt_max <= 0 || ctx == nullptr || T_enc_max <= 0 || n_batch <= 0) {
    log_printf(kErr, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
               T_prompt_max, T_enc_max, n_batch);
    return g;
  }
  if (cache.k == nullptr || cache.n_seq != n_batch) {
    log_printf(kErr, "qwen3_asr prefill(batched): kv_cache mismatch");
    return g;
  }
  // The batched layers are called with flash attention fixed on, so a caller that asked for it to
  // be off is refused and not silently overruled.
  if (!use_flash) {
    log_printf(kErr, "qwen3_asr prefill(batched): requires use_flash");
    return g;
  }
  if (T_prompt_max > cache.n_ctx) {
    log_printf(kErr, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max, cache.n_ctx);
    return g;
  }
  const int64_t H = hp.dec_hidden, T = T_prompt_max, B = n_batch;
  g.input_ids = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "prefill.input_ids");
  // The batch is laid out as T * B rows on end: position t of utterance b is row b * T + t. With T
  // = 8, position 3 of utterance 2 is row 19.
  g.audio_dense = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B), "prefill.audio_dense");
  g.keep_mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * B), "prefill.keep_mask");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
  // One mask serves the whole batch because the padding comes last. In a 5-token prompt padded to
  // 8, row 4 attends to rows 0 to 4 under a causal mask, so the padding in rows 5 to 7 never
  // reaches it.
  g.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
  g.kv_idx = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
  g.last_idx = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
  ggml_cgraph* gf = graph::checked_graph(ctx, 16384, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  // The ids are flattened because ggml_get_rows would otherwise match their second dimension
  // against a third dimension of the table, which has only two.
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, T * B));
  // The one-wide mask broadcasts over the H values of a row. A text row becomes embedding * 1 + 0,
  // and an audio row becomes embedding * 0 + audio, so the placeholder's embedding leaves no
  // trace.
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep_mask), g.audio_dense);
  x = embedded(ctx, ggml_reshape_3d(ctx, x, H, T, B), hp);
  const causal_lm::Hparams lh = lm_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_prefill_batched(ctx, gf, x, lm_layer(w.dec_layers[il]), lh, cache, static_cast<int32_t>(il),
                                         T_prompt_max, n_batch, g.mask, g.positions, g.kv_idx, true);
    if (x == nullptr) {
      log_printf(kErr, "qwen3_asr prefill(batched): block %d failed", static_cast<int>(il));
      return g;
    }
  }
  // Each sequence's last prompt row: row last_idx[b] of block b.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
  // The logits are [V, B], and the argmax works along V, giving one id for each utterance.
  g.logits = ggml_reshape_2d(ctx, head(ctx, x, w, hp), hp.dec_vocab_size, B);
  ggml_set_name(g.logits, "prefill.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Advances every utterance by one token. Each has its own position and cache row, so prompts of 5
// and 8 tokens can go on at rows 5 and 8 in the same graph.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                 const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t n_batch,
                                                 bool use_flash) {
  BatchedStepGraph g;
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  if (n_batch <= 0 || max_n_kv <= 0 || ctx == nullptr) {
    log_printf(kErr, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, n_batch);
    return g;
  }
  if (cache.k == nullptr) {
    log_printf(kErr, "qwen3_asr step(batched): kv_cache not initialized");
    return g;
  }
  if (cache.n_seq != n_batch) {
    log_printf(kErr, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n_batch);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(kErr, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  if (!use_flash) {
    log_printf(kErr, "qwen3_asr step(batched): requires use_flash");
    return g;
  }
  g.input_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.input_ids");
  g.position = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.position");
  g.kv_idx = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
  // Unlike the batched prefill, each utterance has a mask of its own, in the fourth dimension,
  // since the cache rows it may attend to depend on its own length.
  g.mask = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.mask");
  ggml_cgraph* gf = graph::checked_graph(ctx, 8192, "qwen3_asr step(batched): ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  ggml_tensor* x = embedded(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), hp);
  const causal_lm::Hparams lh = lm_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_step_batched(ctx, gf, x, lm_layer(w.dec_layers[il]), lh, cache, static_cast<int32_t>(il),
                                      max_n_kv, n_batch, g.mask, g.position, g.kv_idx, true);
    if (x == nullptr) {
      log_printf(kErr, "qwen3_asr step(batched): block %d build failed", static_cast<int>(il));
      return g;
    }
  }
  // Each utterance has a single row at this point, so the batch can be handed to the head as B
  // plain rows of H values.
  x = ggml_reshape_2d(ctx, x, hp.dec_hidden, n_batch);
  g.logits = ggml_reshape_2d(ctx, head(ctx, x, w, hp), hp.dec_vocab_size, n_batch);
  ggml_set_name(g.logits, "step.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Lets a long prompt be run in pieces. The positions, cache rows and mask are inputs, so the
// caller decides where the chunk lands. A prompt of 1000 rows cut at 512 takes a second graph with
// T_chunk = 488 and max_n_kv of at least 1000, so that it also attends to the first piece.
ChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int32_t T_chunk, int32_t max_n_kv,
                                            bool use_flash, bool last, bool keep, const char* who) {
  constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
  ChunkGraph g;
  g.T_chunk = T_chunk;
  g.max_n_kv = max_n_kv;
  // The chunk's own rows are among those it attends to, so max_n_kv can't be smaller than T_chunk.
  if (ctx == nullptr || T_chunk < 1 || max_n_kv < T_chunk) {
    log_printf(kErr, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", who, T_chunk, max_n_kv);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(kErr, "%s decoder: kv_cache not initialized", who);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(kErr, "%s decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, max_n_kv, cache.n_ctx);
    return g;
  }
  const int64_t H = hp.dec_hidden;
  g.input_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_chunk), "dec.chunk.input_ids");
  g.audio_dense = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_chunk), "dec.chunk.audio_dense");
  g.keep_mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T_chunk), "dec.chunk.keep_mask");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_chunk), "dec.chunk.positions");
  g.kv_idx = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T_chunk), "dec.chunk.kv_idx");
  g.attn_mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, T_chunk), "dec.chunk.attn_mask");
  ggml_cgraph* gf = encdec::new_graph(ctx, 16384);
  if (gf == nullptr) {
    log_printf(kErr, "%s decoder: ggml_new_graph_custom failed", who);
    return g;
  }
  // Without `keep` this hands the tensor back untouched. Callers also test `keep` before storing
  // the result, so the stage fields stay null and the loop at the end skips them.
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
  x = embedded(ctx, x, hp);
  const causal_lm::Hparams lh = lm_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_prefill_chunk(ctx, gf, x, lm_layer(w.dec_layers[il]), lh, cache,
                                       static_cast<int32_t>(il), T_chunk, max_n_kv, g.attn_mask, g.positions, g.kv_idx,
                                       use_flash);
    if (x == nullptr) return g;
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
    if (keep && il == 0) g.block0 = kept(x, name);
    // In a one-layer decoder the only block is already kept as block0, so block_last stays null.
    if (keep && il + 1 == w.dec_layers.size() && il != 0) g.block_last = kept(x, name);
  }
  // An earlier chunk is run for what its layers leave in the cache. Expanding the last layer's
  // output brings all layers into the graph, and the norm and head are not built, so `logits`
  // stays null.
  if (!last) {
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
  }
  // Both branches give the same last row, because the norm works on each row alone. With `keep`,
  // every row is normalised first so that the whole stage can be dumped; otherwise the row is cut
  // out first, and a chunk of 512 rows normalises only row 511.
  if (keep) {
    g.before_head = kept(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm),
                         "dec.out_before_head");
    x = ggml_cont(ctx, ggml_view_2d(ctx, g.before_head, H, 1, g.before_head->nb[1],
                                    static_cast<size_t>(T_chunk - 1) * g.before_head->nb[1]));
  } else {
    x = ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(T_chunk - 1) * x->nb[1]);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_cont(ctx, x), hp.dec_rms_norm_eps), w.output_norm);
  }
  g.logits = ggml_reshape_1d(ctx, logits_of(ctx, x, w, hp), hp.dec_vocab_size);
  ggml_set_name(g.logits, "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_last, g.before_head})
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}


// `items` must have as many entries as the graph's n_batch, and T_max and H must be the values it
// was built with, because the upload sizes come from them. No prompt may be longer than T_max, or
// its ids would run into the next utterance's rows. Call it once the graph's tensors have buffers
// and before computing.
void upload_prefill_inputs(const BatchedPrefillGraph& g, const std::vector<PrefillRows>& items, int64_t H,
                           int32_t T_max) {
  const auto T = static_cast<size_t>(T_max), N = items.size(), W = static_cast<size_t>(H);
  // The defaults suit padding and empty utterances: id 0 is a row that can be looked up, a keep
  // value of 1 with zero audio leaves that embedding as it is, and a last row of 0 is within
  // range.
  std::vector<int32_t> ids(T * N, 0), last(N, 0), pos(T);
  std::vector<float> dense(W * T * N, 0.0f), keep(T * N, 1.0f);
  std::vector<int64_t> rows(T * N);
  for (size_t b = 0; b < N; ++b) {
    // Cache rows count from 0 within each utterance, so b * T is not added to the value. They are
    // filled before the null check so that an empty utterance has valid indices too.
    for (size_t t = 0; t < T; ++t) rows[b * T + t] = static_cast<int64_t>(t);
    const PrefillRows& x = items[b];
    if (x.prompt == nullptr) continue;
    std::copy(x.prompt->begin(), x.prompt->end(), ids.begin() + static_cast<std::ptrdiff_t>(b * T));
    // With T = 8, audio positions 2 and 3 of utterance 1 go to dense rows 10 and 11, and those
    // rows drop their embedding. Every position must be below T_max.
    for (size_t k = 0; k < x.at.size(); ++k) {
      const size_t row = b * T + static_cast<size_t>(x.at[k]);
      std::copy_n(x.audio + k * W, W, dense.begin() + static_cast<std::ptrdiff_t>(row * W));
      keep[row] = 0.0f;
    }
    // A prompt of 5 ids gives row 4, the last real token and not the padding after it. A prompt
    // that is not null must hold at least one id, or this would be -1.
    last[b] = static_cast<int32_t>(x.prompt->size()) - 1;
  }
  for (size_t t = 0; t < T; ++t) pos[t] = static_cast<int32_t>(t);
  std::vector<ggml_fp16_t> mask(T * T);
  causal_lm::build_prefill_mask(mask.data(), T_max, T_max, 0);
  // Each size is taken from its vector, so the element types must match the tensors': 64-bit for
  // the cache rows, half floats for the mask, 32-bit for the rest.
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

}  // namespace transcribe::audio_lm
