// The batched audio side, prefill and step: B sequences in one graph each.
#include "core/log.hpp"
#include "voxtral_realtime/batch.hpp"
#include "voxtral_realtime/encoder_blocks.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Describes the encoder, prefill and step computations as ggml graphs; nothing is computed here.
// The encoder graph turns padded spectrograms into audio rows, which the caller copies into the
// audio input of the other two, where they are added to the token embeddings. Both decoder graphs
// run the same layers over one KV cache and end in the same head, and the prefill must be computed
// first because the steps attend to the rows it fills. Each builder assigns g.graph last, so an
// early return leaves it null.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Spare context is fine, a cache of 2048 rows serves n = 1500, but the sequence count must be
// equal because the cache is laid out for exactly n_seq sequences.
bool usable(const causal_lm::KvCache& cache, int32_t n, int32_t B) {
  return cache.k != nullptr && cache.n_seq == B && cache.n_ctx >= n;
}

// Final norm and the tied head over [Hd, B] rows, then each sequence's best token.
ggml_tensor* head(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, ggml_tensor*& logits) {
  // The embedding matrix doubles as the output projection, so the logits are [vocabulary, B] and
  // the argmax over the first dimension leaves B token ids. logits is handed back by reference so
  // that the graph record can expose it.
  logits = ggml_mul_mat(ctx, w.token_embd, rms_mul(ctx, x, w.output_norm, hp.dec_rms_eps));
  return ggml_argmax(ctx, logits);
}

}  // namespace

BatchedEncoderGraph build_batched_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t F,
                                                int32_t B, bool flash) {
  BatchedEncoderGraph g;
  if (ctx == nullptr || B < 1 || F < 5) {
    log_printf(kErr, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", F, B);
    return g;
  }
  // Stem frames that do not fill a whole group give no token: T = 11 with a downsampling of 4
  // gives 2, and T = 3 gives 0, which is refused below.
  const int32_t T = stem_frames(F), n_tok = T / hp.proj_downsample;
  if (n_tok < 1) {
    log_printf(kErr, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
    return g;
  }
  g.T_enc = T;
  g.N_tok = n_tok;
  g.B = B;
  // Bins are the fastest dimension, so the spectrogram has to be uploaded frame by frame, not
  // bin-major as the front end delivers it.
  g.mel_in = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, F, B), "enc.mel.in.batched");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions.batched");
  g.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "enc.attn_mask.batched");
  ggml_tensor* x = stem(ctx, w, g.mel_in);
  const EncoderAttention at{g.positions, g.mask, flash};
  for (size_t l = 0; l < w.enc_layers.size(); ++l)
    x = encoder_layer(ctx, x, w.enc_layers[l], hp, static_cast<int32_t>(l), at);
  g.proj_out = project(ctx, w, hp, rms_mul(ctx, x, w.enc_final_norm, hp.enc_rms_eps));
  ggml_set_name(g.proj_out, "proj.out.batched");
  ggml_set_output(g.proj_out);
  ggml_cgraph* gf = encdec::new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(gf, g.proj_out);
  g.graph = gf;
  return g;
}

BatchedPrefillGraph build_batched_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T,
                                                int32_t B, bool flash) {
  BatchedPrefillGraph g;
  // Without flash attention no graph is returned, and the caller then fails the whole batch. The
  // cache is checked for T rows only; room for the steps is checked by the step builder.
  if (!flash || ctx == nullptr || T < 1 || B < 1 || !usable(cache, T, B)) {
    log_printf(kErr, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
    return g;
  }
  const int64_t Hd = hp.dec_hidden;
  g.T = T;
  g.B = B;
  g.input_ids = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "dec.batched.input_ids");
  g.audio_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, int64_t{T} * B), "dec.batched.audio_dense");
  // Prompts are equally long, so one position list and one T × T mask serve all B sequences. The
  // cache rows are still given for each sequence.
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.batched.positions");
  g.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.batched.mask");
  g.rows = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "dec.batched.kv_idx");
  g.last_idx = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "dec.batched.last_idx");
  // The graph has to exist before the layers because each block call takes it.
  ggml_cgraph* gf = encdec::new_graph(ctx, 16384);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime prefill(batched): graph alloc failed");
    return g;
  }
  // Ids are flattened sequence after sequence, the same order as the audio rows, so the addition
  // pairs like with like: with T = 39, position 5 of sequence 2 is row 2 * 39 + 5 = 83 in both.
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, int64_t{T} * B));
  x = ggml_reshape_3d(ctx, ggml_add(ctx, x, g.audio_in), Hd, T, B);
  const causal_lm::Hparams lh = dec_hparams(hp);
  for (int32_t l = 0; l < static_cast<int32_t>(w.dec_layers.size()); ++l) {
    x = causal_lm::block_prefill_batched(ctx, gf, x, dec_layer(ctx, w, hp, ada, l), lh, cache, l, T, B, g.mask,
                                         g.positions, g.rows, true);
    // A block that cannot be built returns null. Leaving now keeps g.graph null, which the caller
    // takes as failure.
    if (x == nullptr) return g;
  }
  // Picks one position per sequence before the head, so the product with the whole vocabulary is
  // done for B rows and not for T * B.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), Hd, B);
  g.argmax = head(ctx, w, hp, x, g.logits);
  ggml_set_name(g.argmax, "dec.batched.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t max_n_kv,
                                          int32_t B, bool flash) {
  BatchedStepGraph g;
  if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || !usable(cache, max_n_kv, B)) {
    log_printf(kErr, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, B);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.B = B;
  g.input_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.input_ids");
  g.audio_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, B), "step.batched.audio_in");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.position");
  g.rows = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.batched.kv_idx");
  // One query per sequence, each with its own mask row. A single shared mask would not do, because
  // a finished sequence stops sliding its window while the others go on.
  g.mask = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.batched.mask");
  ggml_cgraph* gf = encdec::new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime step(batched): graph alloc failed");
    return g;
  }
  // With one token per sequence the embeddings are already [Hd, B], the shape of the audio input,
  // and can be added without a reshape.
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.audio_in);
  const causal_lm::Hparams lh = dec_hparams(hp);
  for (int32_t l = 0; l < static_cast<int32_t>(w.dec_layers.size()); ++l) {
    x = causal_lm::block_step_batched(ctx, gf, x, dec_layer(ctx, w, hp, ada, l), lh, cache, l, max_n_kv, B, g.mask,
                                      g.positions, g.rows, true);
    if (x == nullptr) return g;
  }
  // The head works on [Hd, B] rows, so the layers' output is brought to that shape first. Each row
  // is the sequence's only position, so no row has to be picked as in the prefill.
  g.argmax = head(ctx, w, hp, ggml_reshape_2d(ctx, x, hp.dec_hidden, B), g.logits);
  ggml_set_name(g.argmax, "step.batched.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::voxtral_realtime
