// The encoder graph: dense / convolution subsampling, rotary conformer
// blocks with folded batch norm, the final norm and the CTC projection.
#include <cmath>
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "blocks/graph_output.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "medasr/model.hpp"

namespace transcribe::medasr {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Layer norm over the feature axis with a learned scale and no bias; w [h] broadcasts over frames
// and batch.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// x·a + y·b, a factor of exactly 1 left out.
ggml_tensor* weighted_sum(ggml_context* ctx, ggml_tensor* x, float a, ggml_tensor* y, float b) {
  if (a != 1.0f) x = ggml_scale(ctx, x, a);
  if (b != 1.0f) y = ggml_scale(ctx, y, b);
  return ggml_add(ctx, x, y);
}

// Self-attention over a [h, T, B], giving the same shape. Fused attention is used only without a
// mask; a mask takes the explicit product, where it is added to the raw scores before they are
// scaled, so its values must survive a multiplication by s, as 0 and -inf do.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const BlockWeights& w,
                       const HParams& hp, ggml_tensor* mask, bool flash) {
  const int64_t h = hp.hidden, H = hp.n_heads, d = h / H, T = a->ne[1], B = a->ne[2];
  auto project = [&](ggml_tensor* wt, bool rotate) {
    // Rotation comes before the permute because ggml_rope_ext matches positions against the third
    // axis, which is T only in this [d, H, T, B] layout. Values are not rotated.
    ggml_tensor* t = ggml_reshape_4d(ctx, encdec::matmul(ctx, wt, a), d, H, T, B);
    if (rotate)
      t = ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                        hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [d, T, H, B]
  };
  ggml_tensor* q = project(w.attn_q, true);
  ggml_tensor* k = project(w.attn_k, true);
  ggml_tensor* v = project(w.attn_v, false);
  // With d = 64 the scores are multiplied by 0.125. Both branches apply it inside one op, so it
  // must not be applied again.
  const float s = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* o = nullptr;
  if (mask == nullptr && flash) {
    o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, s, 0.0f, 0.0f);  // [d, H, T, B]
  } else {
    ggml_tensor* sc = ggml_mul_mat(ctx, k, q);
    if (mask != nullptr) sc = ggml_add(ctx, sc, mask);
    sc = ggml_soft_max_ext(ctx, sc, nullptr, s, 0.0f);
    // Values turned to [T, d, H, B], so that their product with the scores [T, T, H, B] sums over
    // keys; the permute after it restores [d, H, T, B], the layout of the fused branch.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    o = ggml_permute(ctx, ggml_mul_mat(ctx, vt, sc), 0, 2, 1, 3);
  }
  // The copy makes the permuted result contiguous, which the reshape that joins the heads
  // requires.
  return encdec::matmul(ctx, w.attn_o, ggml_reshape_3d(ctx, ggml_cont(ctx, o), h, T, B));
}

}  // namespace

// T counts mel frames. On a failure the returned graph pointer is null, which is what a caller has
// to test. The graph's inputs carry no data yet: mel, positions, each block's folded batch norm
// and, when made, both masks must be filled before it is computed.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool use_masks) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(kErr, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    return g;
  }
  const int32_t Bp = B >= 2 ? B : 1;
  const int64_t h = hp.hidden;
  const float eps = hp.layer_norm_eps;
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, Bp);
  g.mel_in = graph::named_kept(encdec::input(mel, "mel.in"), "mel.in");
  const bool direct_pw = env::use_direct_pw_conv(backend_name);
  ggml_tensor* x = ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, T, Bp);
  x = graph::named_kept(ggml_relu(ctx, encdec::linear(ctx, w.dense_0_w, w.dense_0_b, x)),
                        "enc.subsampling.dense_0.out");
  // The convolutions run along the first axis, so time goes there and the features become
  // channels.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, hidden, B']
  // Unpadded, each convolution shortens time just as encoder_frames counts it: with a kernel of 5
  // and stride 2, 100 frames become 48, then 22. A change to padding or stride here must be made
  // there too.
  x = graph::conv1d_im2col(ctx, w.conv_0_w, x, hp.sub_stride, 0, 1);
  // The bias becomes [1, h] so that it adds per channel; as [h] it would line up with time.
  x = graph::named_kept(ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv_0_b, 1, h))),
                        "enc.subsampling.conv_0.out");
  x = graph::conv1d_im2col(ctx, w.conv_1_w, x, hp.sub_stride, 0, 1);
  x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv_1_b, 1, hp.sub_channels)));
  graph::named_kept(x, "enc.subsampling.conv_1.out");
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [C, T', B']
  x = graph::named_kept(encdec::linear(ctx, w.dense_1_w, w.dense_1_b, x), "enc.subsampling.out");
  // The length is read off the tensor, so positions and masks match the convolutions' real output.
  const int64_t Tp = x->ne[1];
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Tp), "enc.positions");
  if (B >= 2 && use_masks) {
    // One value per key frame and utterance, broadcast over queries and heads when added to the
    // scores.
    g.attn_pad_mask = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "enc.attn_pad_mask");
    g.conv_pad_mask = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Tp, 1, B), "enc.conv_pad_mask");
  }
  // fuse_batch_norm leaves the folded pairs in host vectors, not in tensors of the model, so each
  // block gets two graph inputs, pushed in layer order and indexed by layer below.
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", l);
    g.bn_scale.push_back(encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), name));
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", l);
    g.bn_shift.push_back(encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), name));
  }
  bool flash = true, unused = true;
  env::apply_flash_overrides(flash, unused);
  conformer::BlockConfig cfg;
  cfg.d_model = hp.hidden;
  cfg.n_head = hp.n_heads;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.direct_pw = direct_pw ? 1 : 0;
  cfg.direct_dw = 1;
  // The two pads add up to conv_kernel - 1, which keeps the length: a kernel of 32 gets 15 and 16,
  // one of 31 gets 15 and 15.
  cfg.conv_pad_left = (hp.conv_kernel - 1) / 2;
  cfg.conv_pad_right = hp.conv_kernel - 1 - cfg.conv_pad_left;
  cfg.conv_norm_kind = 0;
  // Null unless masks were made above.
  cfg.conv_valid_mask = g.conv_pad_mask;
  // Pre-norm feed-forward with its residual; the weights of input and output come from the file,
  // and both of a block's feed-forwards use the same pair.
  auto ff = [&](ggml_tensor* in, ggml_tensor* n, ggml_tensor* up, ggml_tensor* down) {
    ggml_tensor* f = encdec::matmul(ctx, down, ggml_silu(ctx, encdec::matmul(ctx, up, norm(ctx, in, n, eps))));
    return weighted_sum(ctx, in, hp.ff_residual_w0, f, hp.ff_residual_w1);
  };
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    const BlockWeights& bw = w.blocks[static_cast<size_t>(l)];
    ggml_tensor* x1 = ff(x, bw.norm_ff1, bw.ff1_up, bw.ff1_down);
    // The attention residual is a plain sum, unlike those of the feed-forwards and the
    // convolution.
    ggml_tensor* x2 = ggml_add(ctx, x1, attention(ctx, norm(ctx, x1, bw.norm_attn, eps), g.positions, bw, hp,
                                                  g.attn_pad_mask, flash));
    conformer::LayerWeights cw;
    cw.pw1_w = bw.conv_pointwise1;
    cw.dw_w = bw.conv_depthwise;
    cw.pw2_w = bw.conv_pointwise2;
    cw.bn_scale = g.bn_scale[static_cast<size_t>(l)];
    cw.bn_shift = g.bn_shift[static_cast<size_t>(l)];
    ggml_tensor* c = conformer::build_conv_module(ctx, norm(ctx, x2, bw.norm_conv, eps), cw, cfg);
    ggml_tensor* x3 = weighted_sum(ctx, x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
    ggml_tensor* x4 = ff(x3, bw.norm_ff2, bw.ff2_up, bw.ff2_down);
    // The whole block's output is normalised once more, after the last residual.
    x = norm(ctx, x4, bw.norm_post, eps);
    char name[32];
    std::snprintf(name, sizeof name, "enc.block.%d.out", l);
    graph::named_kept(x, name);
    if (l == 0) {
      graph::named_kept(x1, "enc.block.0.post_ff1");
      graph::named_kept(x2, "enc.block.0.post_attn");
      graph::named_kept(x3, "enc.block.0.post_conv");
      graph::named_kept(x4, "enc.block.0.post_ff2");
    }
  }
  g.out_norm = graph::named_kept(norm(ctx, x, w.out_norm_w, eps), "enc.out_norm.out");
  // The projection is stored as a convolution of width 1, [1, h, vocab]; dropping that axis gives
  // a plain matrix over the same data.
  ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_proj_w, h, hp.vocab_size);
  g.logits = graph::named_kept(encdec::linear(ctx, proj, w.ctc_proj_b, g.out_norm), "enc.ctc_logits.raw");
  // Marking an output keeps the allocator from reusing its memory for later nodes.
  ggml_set_output(g.logits);
  // The same logits with time first, [T', vocab, B'], made contiguous by the copy.
  g.logits_t = graph::named_kept(ggml_cont(ctx, ggml_permute(ctx, g.logits, 1, 0, 2, 3)), "enc.ctc_logits");
  ggml_set_output(g.logits_t);
  g.graph = encdec::new_graph(ctx, 8192);
  if (g.graph == nullptr) {
    log_printf(kErr, "medasr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.logits);
  ggml_build_forward_expand(g.graph, g.logits_t);
  return g;
}

}  // namespace transcribe::medasr
