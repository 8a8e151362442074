/*
 * Describes the encoder as a ggml graph over raw samples, and the decoder as a record for the
 * shared decoding code. Three convolutions shorten the waveform into frames, which then pass
 * through pre-norm attention and feed-forward layers. encoder_frames() predicts the stem's output
 * length, and build_encoder() sizes the position input from it, so the two must agree on kernels,
 * strides and zero padding.
 */
#include "moonshine/graphs.hpp"

#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/encdec_encoder.hpp"
#include "blocks/graph.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::moonshine {
namespace {

ggml_tensor* layer_named(ggml_tensor* t, const char* pattern, int l) {
  char name[64];
  std::snprintf(name, sizeof(name), pattern, l);
  return graph::named_kept(t, name);
}

// [C] as [1, C], to scale or shift every frame of a [T, C] block.
ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* v) { return ggml_reshape_2d(ctx, v, 1, v->ne[0]); }

// [D, T] projection, rotated where asked, as [hd, T, H].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* t, int32_t H, ggml_tensor* pos, int32_t n_rot, float theta) {
  const int64_t D = t->ne[0], T = t->ne[1];
  ggml_tensor* r = ggml_reshape_3d(ctx, t, D / H, H, T);
  // Rotation comes before the permute because ggml's rope expects the positions along the third
  // axis, which is still time at this point.
  if (pos != nullptr) r = encdec::rope(ctx, r, pos, n_rot, theta);
  return ggml_permute(ctx, r, 0, 2, 1, 3);
}

}  // namespace

// Applies the length rule of an unpadded convolution three times. With kernels 127, 7, 3 and
// strides 64, 3, 2, 16000 samples become 249, then 81, then 40 frames. Missing or invalid
// settings, or input shorter than a kernel, give 0.
int32_t encoder_frames(const HParams& hp, int64_t n) {
  if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
  for (int i = 0; i < 3; ++i) {
    const int64_t k = hp.conv_kernel_sizes[static_cast<size_t>(i)], s = hp.conv_strides[static_cast<size_t>(i)];
    if (k < 1 || s < 1 || n < k) return 0;
    n = (n - k) / s + 1;
  }
  return static_cast<int32_t>(n);
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_samples, bool flash) {
  // Early returns hand back this graph with its tensor pointers unset, which encode() checks for.
  EncoderGraph g;
  if (ctx == nullptr || n_samples < 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n_samples);
    return g;
  }
  const int32_t T = encoder_frames(hp, n_samples);
  if (T < 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
               n_samples);
    return g;
  }
  const int32_t D = hp.enc_d_model, H = hp.enc_n_heads, hd = D / H;
  const int32_t hd_pad = encdec::padded_head(hd, hp.pad_head_dim_to_multiple_of);
  const int32_t n_rot = encdec::rotary_dims(hd, hp.partial_rotary_factor);
  const auto& s = hp.conv_strides;
  g.audio = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
  debug::mark_output(g.audio);
  g.pos = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.pos_ids");

  // The stem keeps time fastest ([T, C]) for the convolutions.
  ggml_tensor* x = ggml_reshape_3d(ctx, g.audio, n_samples, 1, 1);
  // The first convolution has no bias and uses tanh, unlike the two after it.
  x = ggml_tanh(ctx, graph::conv1d_im2col(ctx, w.conv0_w, x, s[0], 0, 1));
  g.conv1 = graph::named_kept(x, "enc.conv1.out");
  const int64_t T1 = x->ne[0], c0 = x->ne[1];
  // One group: mean and variance over the whole block, then a per-channel affine.
  x = ggml_reshape_2d(ctx, ggml_norm(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, x), T1 * c0), hp.groupnorm_eps), T1, c0);
  x = ggml_add(ctx, ggml_mul(ctx, x, per_channel(ctx, w.conv_norm_w)), per_channel(ctx, w.conv_norm_b));
  g.groupnorm = graph::named_kept(x, "enc.groupnorm.out");
  x = graph::conv1d_im2col(ctx, w.conv1_w, ggml_reshape_3d(ctx, x, T1, c0, 1), s[1], 0, 1);
  // The extra axis is dropped before the bias is added, and the [1, C] bias then repeats over the
  // frames.
  x = graph::gelu_erf(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), per_channel(ctx, w.conv1_b)));
  g.conv2 = graph::named_kept(x, "enc.conv2.out");
  x = graph::conv1d_im2col(ctx, w.conv2_w, ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), s[2], 0, 1);
  x = graph::gelu_erf(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), per_channel(ctx, w.conv2_b)));
  g.conv3 = graph::named_kept(x, "enc.conv3.out");
  // Attention and layer norm work along the channels, so those become the fastest axis. The
  // transpose is only a view, and ggml_cont gives it real memory.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]

  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const encdec::EncoderLayer& L = w.enc_layers[l];
    ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_attn, nullptr);
    ggml_tensor* q = heads(ctx, encdec::matmul(ctx, L.q, h), H, g.pos, n_rot, hp.rope_theta);
    ggml_tensor* k = heads(ctx, encdec::matmul(ctx, L.k, h), H, g.pos, n_rot, hp.rope_theta);
    // Values are left unrotated, since position matters only when queries are compared with keys.
    ggml_tensor* v = heads(ctx, encdec::matmul(ctx, L.v, h), H, nullptr, 0, 0.0f);
    // No mask is passed, because the graph holds a single utterance without padding. The result is
    // folded back from separate heads to [D, T] for the output projection.
    ggml_tensor* a = ggml_reshape_2d(ctx, encdec::attention(ctx, q, k, v, nullptr, hd, hd_pad, flash), D, T);
    x = encdec::encoder_feed_forward(ctx, ggml_add(ctx, x, encdec::matmul(ctx, L.out, a)), L);
    g.layers.push_back(layer_named(x, "enc.block.%d.out", static_cast<int>(l)));
  }
  g.output = graph::named_kept(graph::layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  g.T_enc = T;
  g.graph = encdec::encoder_graph(ctx, g.output, "moonshine encoder");
  return g;
}

encdec::DecoderStack decoder_stack(const Weights& w, const HParams& hp) {
  const encdec::DecoderShape shape = encdec::decoder_shape(hp, hp.dec_d_model / hp.dec_n_heads);
  // The token embedding fills two slots, so both uses share one tensor. The record points into the
  // weights, which must outlive it.
  return encdec::DecoderStack{&w.dec_layers, w.token_embd, w.dec_final_norm, w.token_embd, shape, "moonshine"};
}

}  // namespace transcribe::moonshine
