// The diariser's sequence network: conformer blocks over the remembered and
// new embeddings, a projection, post-LN transformer layers and the head.
#include <cmath>

#include "blocks/conformer.hpp"
#include "blocks/diariser/diariser.hpp"
#include "blocks/diariser/stream.hpp"
#include "blocks/fastconformer/encoder.hpp"
#include "blocks/graph.hpp"
#include "core/backend.hpp"

namespace transcribe::diariser {

// L counts relative offsets, not rows, and must be odd so that one entry sits in the middle. For
// 10 rows the caller passes L = 2 * 10 - 1 = 19, and the last argument becomes 9, the largest
// distance between two rows.
void make_rel_pos_table(std::vector<float>& table, std::vector<float>& scratch, int32_t L, int32_t d) {
  fastconformer::fill_positions(table, scratch, d, L, (L - 1) / 2);
}

ggml_tensor* build_transformer_layer(ggml_context* ctx, const TransformerLayer& l, ggml_tensor* y, int32_t H,
                                     int32_t heads, int32_t T) {
  const int32_t h = H / heads;
  // Query and key each take the fourth root, so their product is divided by sqrt(h). With h = 16,
  // s is 0.5 and every score is scaled by 0.25.
  const float s = 1.0f / std::sqrt(std::sqrt(static_cast<float>(h)));
  ggml_tensor* q = ggml_scale(ctx, graph::linear(ctx, l.q_w, l.q_b, y), s);
  ggml_tensor* k = ggml_scale(ctx, graph::linear(ctx, l.k_w, l.k_b, y), s);
  ggml_tensor* v = graph::linear(ctx, l.v_w, l.v_b, y);
  q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, h, heads, T), 0, 2, 1, 3);  // [h, T, heads]
  k = ggml_permute(ctx, ggml_reshape_3d(ctx, k, h, heads, T), 0, 2, 1, 3);
  // The softmax runs over the keys. No mask is added, so each row attends to all T rows,
  // remembered ones as well as later ones.
  ggml_tensor* w = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));  // [T_k, T_q, heads]
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, h, heads, T), 1, 2, 0, 3));  // [T, h, heads]
  // ggml_mul_mat sums over the first dimension of both operands, which is why the values were
  // turned to have T first.
  ggml_tensor* o = ggml_mul_mat(ctx, vt, w);                                                              // [h, T, heads]
  // A permuted tensor is not contiguous and the reshape needs one that is, hence the copy.
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), H, T);
  o = graph::linear(ctx, l.out_w, l.out_b, o);
  // The residual is added before the norm, here and after the feed-forward part. This order is why
  // read_hparams refuses pre_ln.
  ggml_tensor* y1 = graph::layer_norm(ctx, ggml_add(ctx, o, y), l.norm_1_w, l.norm_1_b);
  ggml_tensor* inner = ggml_relu(ctx, graph::linear(ctx, l.ff_in_w, l.ff_in_b, y1));
  ggml_tensor* f = graph::linear(ctx, l.ff_out_w, l.ff_out_b, inner);
  return graph::layer_norm(ctx, ggml_add(ctx, f, y1), l.norm_2_w, l.norm_2_b);
}

ggml_tensor* build_head(ggml_context* ctx, const HParams& hp, const DiarWeights& dw, ggml_tensor* x,
                        HeadStages* stages) {
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  ggml_tensor* y = graph::set_name(graph::linear(ctx, dw.proj_w, dw.proj_b, x), "enc.encoder_proj.out");
  if (stages != nullptr) stages->proj = y;
  for (const TransformerLayer& l : dw.layers) y = build_transformer_layer(ctx, l, y, hp.tf_d_model, hp.tf_n_heads, T);
  // Without layers this renames the projection: both names then hold one tensor.
  graph::set_name(y, "enc.transformer.out");
  if (stages != nullptr) stages->transformer = y;
  y = ggml_relu(ctx, graph::linear(ctx, dw.fc1_w, dw.fc1_b, ggml_relu(ctx, y)));
  // A sigmoid per speaker, not a softmax across them: the values in a row need not sum to 1, so
  // speakers can overlap.
  return graph::set_name(ggml_sigmoid(ctx, graph::linear(ctx, dw.single_w, dw.single_b, y)), "diar.preds");
}

ggml_tensor* build_sequence(ggml_context* ctx, const HParams& hp, const fastconformer::HParams& enc,
                            const fastconformer::Weights& ew, const DiarWeights& dw, ggml_tensor* emb,
                            ggml_tensor* pos, const char* device, HeadStages* stages) {
  const fastconformer::EncoderSwitches sw = fastconformer::encoder_switches(device, enc);
  // Callers pass unscaled embeddings. stream_diarize reads them back before this step, so scaling
  // them there too would apply the factor twice. For d_model = 256 it is 16.
  ggml_tensor* x = ggml_scale(ctx, emb, std::sqrt(static_cast<float>(enc.d_model)));
  conformer::BlockConfig cfg;
  cfg.d_model = enc.d_model;
  cfg.n_head = enc.n_heads;
  cfg.conv_kernel = enc.conv_kernel;
  cfg.flash_kv_type = GGML_TYPE_F32;
  // Flash attention takes the position scores as its mask, in F16: unless forced, they stay in F32, as the class
  // keeps them.
  bool flash = false, unused = false;
  env::apply_flash_overrides(flash, unused);
  cfg.use_flash = flash;
  cfg.direct_pw = sw.direct_pw;
  cfg.direct_dw = sw.direct_dw;
  for (const fastconformer::ConformerBlockWeights& b : ew.blocks) {
    x = conformer::build_block(ctx, x, pos, fastconformer::layer_weights(b, enc), cfg, nullptr);
    if (x == nullptr) return nullptr;
  }
  if (stages != nullptr) stages->encoder = x;
  return build_head(ctx, hp, dw, x, stages);
}

}  // namespace transcribe::diariser
