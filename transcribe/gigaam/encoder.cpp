// The conformer encoder graph: a stem of two strided convolutions, rotary
// self-attention blocks and the output transposed for the host decoders.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "gigaam/model.hpp"

namespace transcribe::gigaam {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// Rotary self-attention of one block over the normalised input y [d, T, B].
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* y, ggml_tensor* positions,
                              const conformer::LayerWeights& w, int32_t H, ggml_tensor* mask, bool fused) {
  const int64_t d = y->ne[0], T = y->ne[1], B = y->ne[2], hd = d / H;
  // The rotation is applied to the input before the query and key projections, not after them.
  // ggml's rope takes its positions along the third dimension, which is why time sits there in the
  // reshape. d must be a multiple of H, which read_hparams checks.
  ggml_tensor* yr = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, y, hd, H, T, B), positions, nullptr,
                                  static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                                  1.0f);
  yr = ggml_reshape_3d(ctx, ggml_cont(ctx, yr), d, T, B);
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3));  // [hd, T, H, B]
  };
  ggml_tensor* q = heads(linear(ctx, w.wq, w.bq, yr));
  ggml_tensor* k = heads(linear(ctx, w.wk, w.bk, yr));
  // Values come from the unrotated input, so position affects the attention weights but not the
  // content they mix.
  ggml_tensor* v = heads(linear(ctx, w.wv, w.bv, y));
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* a = nullptr;
  // The fused operator is used just for unmasked runs; a masked batch takes the explicit path,
  // even on an accelerator.
  if (fused && mask == nullptr) {
    a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    // The mask goes in before the softmax applies scale, so it is scaled too: with hd = 64 the
    // factor is 0.125 and -1e9 becomes -1.25e8. Padding values must be large enough to survive
    // that.
    if (mask != nullptr) s = ggml_add(ctx, s, mask);
    s = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    // ggml_mul_mat needs equal first dimensions, so time is moved to the front of v to match the
    // key axis of s. The last permute then gives [hd, H, T, B], the same layout as the fused
    // branch.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, hd, H, B]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
  }
  return linear(ctx, w.wo, w.bo, ggml_reshape_3d(ctx, ggml_cont(ctx, a), d, T, B));
}

// Two strided 1-D convolutions over the mel bands as channels: [T, M, B] -> [d, T', B].
ggml_tensor* conv1d_stem(ggml_context* ctx, const Weights& w, const HParams& hp, const EncoderGraph& g) {
  const int64_t d = hp.d_model;
  // For an odd kernel this padding makes a stride of 2 give (T - 1) / 2 + 1 frames, the length
  // encoder_frames counts on. A kernel of 5 gets padding 2.
  const int32_t pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = graph::conv1d_im2col(ctx, w.pre_conv0_w, g.mel_in, 2, pad, 1);
  x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.pre_conv0_b, 1, d, 1)));
  // The bias can make padded frames non-zero, so they are cleared after each convolution;
  // otherwise the next one would mix them into real frames.
  if (g.mask_s1 != nullptr) x = ggml_mul(ctx, x, g.mask_s1);
  x = graph::conv1d_im2col(ctx, w.pre_conv2_w, x, 2, pad, 1);
  x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.pre_conv2_b, 1, d, 1)));
  if (g.mask_s2 != nullptr) x = ggml_mul(ctx, x, g.mask_s2);
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// Two strided 3x3 convolutions over (band, time), each band row of channels
// flattened into one vector per frame and projected: [T, M, B] -> [d, T', B].
ggml_tensor* conv2d_stem(ggml_context* ctx, const Weights& w, const HParams& hp, const EncoderGraph& g) {
  const int64_t d = hp.d_model, B = g.mel_in->ne[2];
  auto stage = [&](ggml_tensor* x, ggml_tensor* k, ggml_tensor* b, ggml_tensor* mask) {
    // Stride 2 and padding 1 are fixed, which halves both axes, rounding up, for a 3x3 kernel and
    // no other size.
    x = graph::conv2d(ctx, k, x, 2, 2, 1, 1, 1, 1);  // [F', T', d, B]
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, d, 1)));
    // The mask arrives as [T', 1, B] and is reshaped so that it broadcasts over bands and
    // channels.
    if (mask != nullptr) x = ggml_mul(ctx, x, ggml_reshape_4d(ctx, mask, 1, mask->ne[0], 1, B));
    return x;
  };
  ggml_tensor* x = ggml_reshape_4d(ctx, g.mel_in, g.mel_in->ne[0], g.mel_in->ne[1], 1, B);
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [M, T, 1, B]
  x = stage(x, w.pre_conv0_w, w.pre_conv0_b, g.mask_s1);
  x = stage(x, w.pre_conv2_w, w.pre_conv2_b, g.mask_s2);
  const int64_t F = x->ne[0], T = x->ne[1];
  // The projection weights expect the bands of one channel side by side, then the next channel.
  // With 64 mel bands, 16 are left, so a frame has 16 * d values.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [F', d, T', B]: channel-major rows
  return linear(ctx, w.pre_out_w, w.pre_out_b, ggml_reshape_3d(ctx, x, F * d, T, B));
}

}  // namespace

// Halves twice, rounding up: 100 frames give 50 and then 25, 101 give 51 and then 26. Zero stays
// zero, as -1 >> 1 is -1. The masks and positions are sized by this formula, so it must match the
// strides of both stems.
int32_t encoder_frames(int32_t T) {
  const int32_t T1 = ((T - 1) >> 1) + 1;
  return ((T1 - 1) >> 1) + 1;
}

// The conv2d stem shrinks the band axis exactly as it does time.
int32_t subsampled_bands(int32_t num_mels) { return encoder_frames(num_mels); }

// Builds the graph without computing it; the caller has to fill the mel, position and mask inputs
// before the compute. Bad arguments give an EncoderGraph with nothing set.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool masked) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(kErr, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    return g;
  }
  // Zero and negative batch sizes are treated as one, and a batch of one gets no masks.
  if (B < 2) B = 1;
  const bool use_masks = masked && B >= 2;
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B);
  encdec::input(g.mel_in, "mel.in");
  const int32_t T1 = ((T - 1) >> 1) + 1, Tp = encoder_frames(T);
  if (use_masks) {
    g.mask_s1 = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T1, 1, B), "enc.pre_encode.mask_s1");
    g.mask_s2 = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Tp, 1, B), "enc.pre_encode.mask_s2");
  }
  ggml_tensor* x = hp.subsampling == kConv2d ? conv2d_stem(ctx, w, hp, g) : conv1d_stem(ctx, w, hp, g);
  g.subsample_out = graph::named_kept(x, "enc.subsample.out");
  // With no blocks the stem output is the result; positions, the two later masks and encoded are
  // not set on this path.
  if (hp.n_layers == 0) {
    g.enc_out = g.subsample_out;
    g.graph = encdec::new_graph(ctx, GGML_DEFAULT_GRAPH_SIZE);
    if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.enc_out);
    return g;
  }
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  if (use_masks) {
    // One value per key frame and utterance, broadcast over queries and heads.
    attn_mask = g.attn_pad_mask = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B),
                                               "enc.attn_pad_mask");
    conv_mask = g.conv_pad_mask = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Tp, 1, B),
                                               "enc.conv_pad_mask");
  }
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Tp), "enc.positions");
  const bool direct_pw = env::use_direct_pw_conv(backend_name);
  // Any backend whose name lacks "CPU", matched by case, counts as an accelerator; a null name
  // does not.
  const bool accelerator = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
  conformer::BlockConfig cfg;
  cfg.d_model = hp.d_model;
  cfg.n_head = hp.n_heads;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.use_flash = accelerator ? 1 : 0;
  cfg.direct_pw = direct_pw ? 1 : 0;
  cfg.direct_dw = 1;
  cfg.conv_norm_kind = hp.conv_batch_norm ? 0 : 1;
  cfg.conv_valid_mask = conv_mask;
  // Used to pick which blocks are named: 16 layers give 7, and a single layer gives -1, which
  // matches no block.
  g.mid_index = hp.n_layers / 2 - 1;
  g.last_index = hp.n_layers - 1;
  x = g.subsample_out;
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    const conformer::LayerWeights& bw = w.blocks[static_cast<size_t>(l)];
    x = conformer::build_feed_forward(ctx, x, bw.norm_ff1_w, bw.norm_ff1_b, bw.ff1_w1, bw.ff1_b1, bw.ff1_w2, bw.ff1_b2);
    ggml_tensor* y = graph::layer_norm(ctx, x, bw.norm_att_w, bw.norm_att_b);
    // The residual is added here for attention and convolution, while the feed-forward helper's
    // result replaces x.
    x = ggml_add(ctx, x, rotary_attention(ctx, y, g.positions, bw, hp.n_heads, attn_mask, accelerator));
    if (l == 0) graph::named_kept(x, "enc.block.0.after_attn");
    x = ggml_add(ctx, x, conformer::build_conv_module(ctx, graph::layer_norm(ctx, x, bw.norm_conv_w, bw.norm_conv_b),
                                                      bw, cfg));
    if (l == 0) graph::named_kept(x, "enc.block.0.after_conv");
    x = conformer::build_feed_forward(ctx, x, bw.norm_ff2_w, bw.norm_ff2_b, bw.ff2_w1, bw.ff2_b1, bw.ff2_w2, bw.ff2_b2);
    x = graph::layer_norm(ctx, x, bw.norm_out_w, bw.norm_out_b);
    g.block_outputs.push_back(x);
    if (l == 0 || l == g.mid_index || l == g.last_index) {
      char name[32];
      std::snprintf(name, sizeof name, "enc.block.%d.out", l);
      graph::named_kept(x, name);
    }
  }
  // Read back after the compute: kept as an output so the allocator leaves it in place.
  g.encoded = graph::named_kept(x, "rnnt.encoded");
  ggml_set_output(g.encoded);
  // The transposed copy has time first. encoded keeps [d, T', B], which in memory is one row of d
  // values per frame, the layout the host decoders read.
  g.enc_out = graph::named_kept(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
  // The blocks need more nodes than ggml's default graph size, which is enough for the stem alone.
  g.graph = encdec::new_graph(ctx, 8192);
  if (g.graph == nullptr) {
    // Clears the tensors already recorded, so a failure never returns a half-filled record.
    g = EncoderGraph{};
    return g;
  }
  ggml_build_forward_expand(g.graph, g.enc_out);
  return g;
}

}  // namespace transcribe::gigaam
