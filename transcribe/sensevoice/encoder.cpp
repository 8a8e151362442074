// The prefix queries and the encoder graph from stacked frames to CTC log-probabilities.
#include <cmath>
#include <cstring>

#include "blocks/dump.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "sensevoice/model.hpp"

namespace transcribe::sensevoice {

// Codes match exactly and in lower case; null, "auto", an empty string and unknown codes all end
// at lang_auto.
int32_t prefix_language_id(const HParams& hp, const char* language) {
  if (language == nullptr) return hp.lang_auto;
  const std::string l = language;
  if (l == "zh") return hp.lang_zh;
  if (l == "en") return hp.lang_en;
  if (l == "yue") return hp.lang_yue;
  if (l == "ja") return hp.lang_ja;
  if (l == "ko") return hp.lang_ko;
  if (l == "nospeech") return hp.lang_nospeech;
  return hp.lang_auto;
}

// Null params, or an itn other than 2, select the woitn row.
int32_t prefix_textnorm_id(const HParams& hp, const transcribe_run_params* params) {
  return params != nullptr && params->itn == 2 ? hp.withitn : hp.woitn;
}

// Builds the graph without data: the caller uploads the inputs once the graph is allocated.
// Failure is reported by a null g.graph, which prepare tests.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T, int32_t B,
                                 bool use_masks) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1 || B < 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), T, B);
    return g;
  }
  // The prefix adds one language row, two event/emotion rows and one text-norm row, so T = 100
  // gives F = 104.
  const int64_t I = hp.d_input, F = static_cast<int64_t>(T) + 4;
  g.features = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, I, T, B), "frontend.in");
  graph::named_kept(g.features, "frontend.fbank.lfr.cmvn.out");
  sanm::Config c;
  c.n_head = hp.n_heads;
  c.d_att = hp.d_model;
  c.fsmn_kernel = hp.kernel_size;
  // A single utterance has no padding to hide, so both masks stay null. Each mask is held twice:
  // in c for the encoder layers and in g for the later upload.
  if (use_masks && B > 1) {
    g.attn_mask = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, F, 1, 1, B), "batch.attn_pad_mask");
    g.conv_mask = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, F, B), "batch.conv_pad_mask");
    c.att_mask = g.attn_mask;
    c.fsmn_mask = g.conv_mask;
  }
  g.lid_idx = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
  g.event_emo_idx = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
  g.textnorm_idx = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
  // There is no batch extent here; the add below broadcasts the same positions over all B
  // utterances.
  g.pe = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, F), "pe.in");
  ggml_tensor* lid = graph::named_kept(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  ggml_tensor* ev = graph::named_kept(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  ggml_tensor* tn = graph::named_kept(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, ev, 1), tn, 1);  // [I, 4]
  // Concatenation needs equal batch extents, so the shared prefix is copied for each utterance.
  // The new tensor only supplies the target shape.
  if (B > 1) prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, I, 4, B));
  ggml_tensor* x = graph::named_kept(ggml_concat(ctx, prefix, g.features, 1), "enc.input.with_prefix");
  // Prefix and frames are scaled together, before the positions are added, so the positions keep
  // their own size. With d_model = 512 the factor is about 22.6.
  x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pe);
  graph::named_kept(x, "enc.embed.out");
  x = sanm::build_encoder(ctx, x, w.enc, c);
  ggml_tensor* logits = graph::named_kept(encdec::linear(ctx, w.ctc_head_w, w.ctc_head_b, x), "ctc.logits.raw");
  g.log_probs = graph::named_kept(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
  // Marks the tensor as an output so that the allocator does not reuse its memory before the host
  // reads it back.
  ggml_set_output(g.log_probs);
  g.graph = encdec::new_graph(ctx, 8192);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

}  // namespace transcribe::sensevoice
