// The windowed query projector and the single non-causal language-model pass.
#include <cmath>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "granite_nar/model.hpp"

namespace transcribe::granite_nar {

namespace {

// Builds two ggml graphs without computing them: the projector turns captured encoder layers into
// audio embeddings, and the decoder runs those embeddings, followed by text slots, through the
// language model in one pass. Both builders return a struct of tensor handles whose inputs the
// caller fills after allocating the graph and whose outputs it reads after the compute. A null
// graph in the result signals failure. The embeddings pass from one graph to the other through
// host memory, so the two share no tensors except weights.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// ggml_norm normalizes along dimension 0, so each column gets its own mean and variance before the
// learned scale and offset.
ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Gives additions an F32 operand whatever type the weight is stored in, and adds no node when it
// already fits.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t T) {
  ProjectorGraph g;
  const int32_t P = hp.prj_hidden, Hp = hp.prj_n_heads, E = hp.prj_encoder_dim, Ne = hp.prj_num_encoder_layers;
  // These guards come before the divisions by Hp, B and D below. The graph returned here is still
  // null, which the caller takes as failure.
  if (ctx == nullptr || T < 1 || Hp < 1 || hp.prj_block_size < 1 || hp.prj_downsample_rate < 1) return g;
  if (P % Hp != 0) {
    log_printf(kErr, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", P, Hp);
    return g;
  }
  const int32_t B = hp.prj_block_size, D = hp.prj_downsample_rate, q = B / D, dh = P / Hp;
  const float eps = hp.prj_layernorm_eps;
  // Rounds up to whole windows. With T = 100, B = 15 and D = 5: q = 3, nw = 114 / 15 = 7, padp =
  // 105 - 100 = 5 and n_tokens = 21.
  const int32_t nw = (T + B - 1) / B, padp = nw * B - T;
  g.n_windows = nw;
  g.n_tokens = nw * q;
  g.n_pad = padp;
  g.enc_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<int64_t>(Ne) * E, T), "proj.enc_in");
  ggml_tensor* cat = nullptr;
  for (int32_t j = 0; j < Ne; ++j) {
    // Layer j is a band of E values that starts j * E floats into each column of enc_in. It is
    // normalized with its own weights before the bands are joined again.
    ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, E, T, g.enc_in->nb[1],
                                                    static_cast<size_t>(j) * E * sizeof(float)));
    part = ln(ctx, part, w.prj_norm_w[static_cast<size_t>(j)], w.prj_norm_b[static_cast<size_t>(j)], eps);
    cat = cat == nullptr ? part : ggml_concat(ctx, cat, part, 0);
  }
  ggml_tensor* h = ggml_gelu(ctx, encdec::linear(ctx, w.layer_projector_w, w.layer_projector_b, cat));  // [P, T]
  // Padding follows the projection, so padded frames are exact zeros in the P-wide space. The
  // tensor is created only when needed, and the caller must fill it because graph memory starts
  // with undefined content.
  if (padp > 0) {
    g.t_pad_zero = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, padp), "proj.t_pad_zero");
    h = ggml_concat(ctx, h, g.t_pad_zero, 1);
  }
  h = ggml_reshape_3d(ctx, h, P, B, nw);
  // Positions reach only the keys and values; the means below are taken from h before this
  // addition.
  ggml_tensor* source = ggml_add(ctx, h, as_f32(ctx, w.window_positions));
  // The mean of each group of D frames of a window: [P, q, nw].
  ggml_tensor* groups = ggml_view_4d(ctx, h, P, D, q, nw, h->nb[1], h->nb[1] * D, h->nb[2], 0);
  // ggml_mean averages along dimension 0, so the permute first brings the D frames of a group
  // there.
  ggml_tensor* means = ggml_mean(ctx, ggml_cont(ctx, ggml_permute(ctx, groups, 1, 0, 2, 3)));  // [1, P, q, nw]
  ggml_tensor* queries = ggml_add(ctx, ggml_reshape_3d(ctx, means, P, q, nw), as_f32(ctx, w.query));
  for (const ProjectorBlockWeights& b : w.prj_blocks) {
    // Each sub-layer normalizes its input while the unnormalized queries travel along the residual
    // sums. The source stays the same for all blocks.
    ggml_tensor* qn = ln(ctx, queries, b.norm_attn_w, b.norm_attn_b, eps);
    ggml_tensor* Q = encdec::linear(ctx, b.q_w, b.q_b, qn);
    ggml_tensor* K = encdec::linear(ctx, b.k_w, b.k_b, source);
    ggml_tensor* V = encdec::linear(ctx, b.v_w, b.v_b, source);
    ggml_tensor* a = granite_conformer::qformer_attention(ctx, Q, K, V, Hp, dh);
    queries = ggml_add(ctx, queries, encdec::linear(ctx, b.o_w, b.o_b, a));
    ggml_tensor* f =
        ggml_silu(ctx, encdec::linear(ctx, b.fc1_w, b.fc1_b, ln(ctx, queries, b.norm_ffn_w, b.norm_ffn_b, eps)));
    queries = ggml_add(ctx, queries, encdec::linear(ctx, b.fc2_w, b.fc2_b, f));
  }
  g.qformer_out = ggml_cont(ctx, queries);
  ggml_set_name(g.qformer_out, "proj.qformer.out");
  debug::mark_output(g.qformer_out);
  // Windows are laid end to end: query i of window n becomes column n * q + i, which keeps the
  // tokens in time order.
  ggml_tensor* out = ggml_reshape_2d(ctx, ln(ctx, g.qformer_out, w.out_norm_w, w.out_norm_b, eps), P,
                                     static_cast<int64_t>(nw) * q);
  g.out = encdec::linear(ctx, w.out_linear_w, w.out_linear_b, out);
  ggml_set_name(g.out, "proj.out");
  ggml_set_output(g.out);
  g.graph = encdec::new_graph(ctx, 4096);
  if (g.graph == nullptr) {
    log_printf(kErr, "granite_nar projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t n_audio, int32_t n_text) {
  DecoderGraph g;
  if (ctx == nullptr || n_text < 1 || n_audio < 1) {
    log_printf(kErr, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return g;
  }
  const int32_t Hd = hp.dec_hidden, n_total = n_audio + n_text;
  g.n_audio = n_audio;
  g.n_text = n_text;
  g.n_total = n_total;
  g.audio_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, n_audio), "dec.audio_in");
  g.text_ids = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_total), "dec.positions");
  g.graph = encdec::new_graph(ctx, 16384);
  if (g.graph == nullptr) {
    log_printf(kErr, "granite_nar decoder: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  ggml_tensor* text = ggml_get_rows(ctx, w.token_embd, g.text_ids);
  if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
  g.flat = ggml_concat(ctx, g.audio_in, text, 1);
  ggml_set_name(g.flat, "dec.flat_embeds");
  debug::mark_output(g.flat);
  // The multiplier hits audio and text alike. The caller divides the audio by it beforehand, so in
  // effect only the text embeddings are scaled.
  ggml_tensor* x = ggml_scale(ctx, g.flat, hp.dec_embedding_multiplier);
  causal_lm::Hparams lm;
  lm.n_head = hp.dec_n_heads;
  lm.n_head_kv = hp.dec_n_kv_heads;
  lm.head_dim = hp.dec_head_dim;
  lm.n_ctx_orig = hp.dec_max_position_embeddings;
  lm.rms_eps = hp.dec_rms_norm_eps;
  lm.rope_theta = hp.dec_rope_theta;
  lm.attn_scale = hp.dec_attention_multiplier;
  lm.residual_scale = hp.dec_residual_multiplier;
  for (const causal_lm::LayerWeights& l : w.dec_blocks) x = causal_lm::block_full(ctx, x, l, lm, g.positions);
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  // Skips the audio columns, which spares the costly vocabulary product for positions whose logits
  // nobody reads.
  x = ggml_view_2d(ctx, x, Hd, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]);
  // The token embedding table doubles as the output layer, giving one row of vocabulary scores per
  // text slot.
  ggml_tensor* logits = encdec::matmul(ctx, w.token_embd, ggml_cont(ctx, x));
  // Dividing by a positive number does not change which id scores highest. A setting of 1, zero or
  // below skips the step.
  if (hp.dec_logits_scaling > 0.0f && hp.dec_logits_scaling != 1.0f)
    logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
  g.logits = logits;
  ggml_set_name(g.logits, "dec.text_logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  ggml_build_forward_expand(g.graph, g.flat);
  return g;
}

}  // namespace transcribe::granite_nar
