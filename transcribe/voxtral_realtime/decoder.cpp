// The text side: token embedding plus the audio row of each position through
// the shared causal-LM layers, each layer's feed-forward norm the
// time-conditioned row of "ada.scale_all", the head tied to the embedding.
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/encoder_blocks.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Builds the three decoder graphs: a prefill over T prompt positions, a step for one token and a
// verify pass over several. All of them add audio rows to token embeddings, run the layers against
// the same key/value cache and multiply the normed result by the embedding matrix to get logits.
// Prefill uses a mask over its own T positions, while step and verify look at max_n_kv cache rows
// and also compute the argmax. Each builder resets its result first and sets the graph pointer
// last, so a failed build ends with a logged error and no graph.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Final norm and the tied head over [Hd, n] rows: [V, n].
ggml_tensor* head(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
  return ggml_mul_mat(ctx, w.token_embd, rms_mul(ctx, x, w.output_norm, hp.dec_rms_eps));
}

// Step and verify differ only in the number of fed tokens.
void build_fed(StepGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
               ggml_tensor* ada, int32_t T, int32_t max_n_kv, bool flash, bool step) {
  // Filled locally and copied to g on return. If the graph allocation fails, g receives the input
  // tensors but its graph is not set.
  StepGraph r;
  r.T_verify = T;
  r.max_n_kv = max_n_kv;
  const char* p = step ? "step" : "verify";
  auto name = [&](const char* single, const char* many) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s.%s", p, step ? single : many);
    return std::string(buf);
  };
  r.input_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), name("input_id", "input_ids").c_str());
  r.audio_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, T),
                                name("audio_in", "audio").c_str());
  r.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), name("position", "positions").c_str());
  // Row indices and positions are input tensors, not offsets fixed at build time, so one built
  // graph can serve successive positions by refilling its inputs.
  r.rows = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T), name("kv_idx", "kv_idx").c_str());
  // One mask column per cache row and one mask row per fed token: T = 4 with max_n_kv = 512 gives
  // [512, 4].
  r.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, T), name("mask", "mask").c_str());
  ggml_cgraph* gf = encdec::new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime %s: graph alloc failed", p);
    g = r;
    return;
  }
  // The sum is elementwise, so audio_in needs a row for every fed token, including positions that
  // have no audio to add.
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, r.input_ids), r.audio_in);
  const causal_lm::Hparams lh = dec_hparams(hp);
  for (int32_t l = 0; l < static_cast<int32_t>(w.dec_layers.size()); ++l)
    x = causal_lm::block_prefill_chunk(ctx, gf, x, dec_layer(ctx, w, hp, ada, l), lh, cache, l, T, max_n_kv, r.mask,
                                       r.positions, r.rows, flash);
  r.logits = head(ctx, w, hp, x);
  // A step feeds one token, so its [V, 1] result can be flattened to V values. Verify keeps [V,
  // T], and its argmax then yields T token ids, one per fed position.
  r.logits = step ? ggml_reshape_1d(ctx, r.logits, hp.dec_vocab_size) : r.logits;
  ggml_set_name(r.logits, name("logits", "logits").c_str());
  ggml_set_output(r.logits);
  r.argmax = ggml_argmax(ctx, r.logits);
  ggml_set_name(r.argmax, name("argmax", "argmax").c_str());
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  ggml_build_forward_expand(gf, r.logits);
  r.graph = gf;
  g = r;
}

}  // namespace

// Prefill, step and verify all take their layer sizes from here. They share one cache, so head
// counts, head size and rope base have to agree between them.
causal_lm::Hparams dec_hparams(const HParams& hp) {
  causal_lm::Hparams h;
  h.n_head = hp.dec_n_heads;
  h.n_head_kv = hp.dec_n_kv_heads;
  h.head_dim = hp.dec_head_dim;
  h.n_ctx_orig = hp.dec_max_positions;
  h.rms_eps = hp.dec_rms_eps;
  h.rope_theta = hp.dec_rope_theta;
  return h;
}

causal_lm::LayerWeights dec_layer(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada, int32_t l) {
  const DecoderLayerWeights& L = w.dec_layers[static_cast<size_t>(l)];
  causal_lm::LayerWeights r;
  r.attn_norm = L.attn_norm;
  // With ada set, the layer's feed-forward norm is a view into one flat tensor holding dec_hidden
  // values per layer, in layer order. For layer 3, dec_hidden 1024 and 4-byte elements the offset
  // is 3 * 1024 * 4 = 12288 bytes. Nothing is copied, so ada must hold its values whenever the
  // graph runs. A null ada falls back to the stored norm.
  r.ffn_norm = ada == nullptr ? L.ffn_norm
                              : ggml_view_1d(ctx, ada, hp.dec_hidden,
                                             static_cast<size_t>(l) * hp.dec_hidden * ggml_element_size(ada));
  r.wq = L.wq;
  r.wk = L.wk;
  r.wv = L.wv;
  r.wo = L.wo;
  r.ffn_gate_up = L.ffn_gate_up;
  r.ffn_down = L.ffn_down;
  return r;
}

void build_decoder_graph(DecoderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                         const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T, bool flash, bool all_logits) {
  g = DecoderGraph{};
  // The prompt has to fit the cache, as the layers are given that cache along with T positions.
  if (ctx == nullptr || T < 1 || cache.k == nullptr || T > cache.n_ctx) {
    log_printf(kErr, "voxtral_realtime prefill: invalid arg (T=%d)", T);
    return;
  }
  DecoderGraph r;
  r.T = T;
  r.input_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
  r.audio_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, T), "dec.audio_in");
  r.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
  r.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
  ggml_cgraph* gf = encdec::new_graph(ctx, 16384);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime prefill: graph alloc failed");
    g = r;
    return;
  }
  r.token_emb = graph::named_kept(ggml_get_rows(ctx, w.token_embd, r.input_ids), "dec.token_emb");
  ggml_tensor* x = graph::named_kept(ggml_add(ctx, r.token_emb, r.audio_in), "dec.audio_injected");
  r.audio_injected = x;
  const causal_lm::Hparams lh = dec_hparams(hp);
  // Picks which layer outputs are kept. With L = 4, layers 0, 2 and 3 become block0, block_mid and
  // block_last. With L = 2, layer 1 is already block_mid, so block_last stays null.
  const int32_t L = static_cast<int32_t>(w.dec_layers.size()), mid = L / 2;
  for (int32_t l = 0; l < L; ++l) {
    causal_lm::PrefillOptions opt;
    opt.use_flash = flash;
    x = causal_lm::block_prefill(ctx, gf, x, dec_layer(ctx, w, hp, ada, l), lh, cache, l, T, r.mask, r.positions, opt);
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    if (l == 0) r.block0 = graph::named_kept(x, name);
    if (l == mid && l != 0) r.block_mid = graph::named_kept(x, name);
    if (l == L - 1 && l != mid && l != 0) r.block_last = graph::named_kept(x, name);
  }
  // With a single layer mid is 0, which the loop has already recorded as block0, so both names
  // refer to the same tensor.
  if (r.block_mid == nullptr) r.block_mid = r.block0;
  ggml_tensor* y = graph::named_kept(rms_mul(ctx, x, w.output_norm, hp.dec_rms_eps), "dec.out_before_head");
  r.before_head = y;
  // Logits for every position give [V, T]; otherwise only the last position is scored, giving V
  // values. The two cases also carry different tensor names, and logits_all is set only in the
  // first.
  if (all_logits) {
    r.logits = ggml_mul_mat(ctx, w.token_embd, y);
    ggml_set_name(r.logits, "dec.logits_all");
    r.logits_all = r.logits;
  } else {
    // Cuts out the last row before the head, so the vocabulary product runs once instead of T
    // times. For T = 5 the view starts at row 4.
    ggml_tensor* last = ggml_cont(ctx, ggml_view_2d(ctx, y, hp.dec_hidden, 1, y->nb[1],
                                                    static_cast<size_t>(T - 1) * y->nb[1]));
    r.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, last), hp.dec_vocab_size);
    ggml_set_name(r.logits, "dec.logits_raw");
  }
  ggml_set_output(r.logits);
  ggml_build_forward_expand(gf, r.logits);
  // The null test matters for models of one or two layers, where block_last is never set.
  for (ggml_tensor* t : {r.token_emb, r.audio_injected, r.block0, r.block_mid, r.block_last, r.before_head})
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  r.graph = gf;
  g = r;
}

void build_step_graph(StepGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                      const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t max_n_kv, bool flash) {
  g = StepGraph{};
  // max_n_kv fixes the width of the mask and of the cache range the step attends to, so it may not
  // exceed the slots the cache has.
  if (ctx == nullptr || max_n_kv < 1 || cache.k == nullptr || max_n_kv > cache.n_ctx) {
    log_printf(kErr, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return;
  }
  build_fed(g, ctx, w, hp, cache, ada, 1, max_n_kv, flash, true);
}

void build_verify_graph(StepGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                        const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T_verify, int32_t max_n_kv,
                        bool flash) {
  g = StepGraph{};
  if (ctx == nullptr || T_verify < 1 || max_n_kv < 1 || cache.k == nullptr || max_n_kv > cache.n_ctx) {
    log_printf(kErr, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify, max_n_kv);
    return;
  }
  // Unlike a step, the logits stay two-dimensional even when T_verify is 1.
  build_fed(g, ctx, w, hp, cache, ada, T_verify, max_n_kv, flash, false);
}

}  // namespace transcribe::voxtral_realtime
