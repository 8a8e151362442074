// The frame embedder, the sliding-window encoder and the adapter.
#include "moonshine_streaming/graphs.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/encdec_encoder.hpp"
#include "blocks/graph.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using encdec::attention;
using encdec::input;
using encdec::matmul;
using encdec::new_graph;
using encdec::padded_head;

// A causal stride-2 convolution over [T, C] (time fastest): four zeros before the first frame.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // Padding only on the left means no output frame sees a later input. With a kernel of five, N
  // frames become (N - 1) / 2 + 1, the rounded-up half that encoder_frames_for_samples counts.
  x = ggml_pad_ext(ctx, ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), 4, 0, 0, 0, 0, 0, 0, 0);
  x = graph::conv1d_im2col(ctx, w, x, 2, 0, 1);
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  // The bias becomes [1, C] so that it broadcasts along time, the first dimension here.
  return ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

}  // namespace

// Predicts build_encoder's T without building a graph. A trailing partial frame is not counted, so
// pass the padded length. With frame_len 80, 1040 samples give N = 13, N1 = 7 and 4 encoder
// frames; fewer than 80 samples give 0.
int32_t encoder_frames_for_samples(const HParams& hp, int64_t n) {
  const int64_t F = hp.frame_len;
  if (n < 1 || F < 1 || F > n) return 0;
  const int64_t N = n / F, N1 = (N + 1) / 2;
  return static_cast<int32_t>((N1 + 1) / 2);
}

// Above eight layers, picks the first, the last and the quartiles. For n = 12 the quartile points
// 2.75, 5.5 and 8.25 round to 3, 6 and 8 (ties go to even in the default rounding mode).
bool dump_layer_selected(int32_t i, int32_t n) {
  if (n <= 8) return true;
  if (i == 0 || i == n - 1) return true;
  for (double q : {0.25, 0.5, 0.75})
    if (i == static_cast<int32_t>(std::nearbyint((n - 1) * q))) return true;
  return false;
}

void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out) {
  const float hidden = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < T; ++i)
    for (int64_t j = 0; j < T; ++j) {
      // The left width counts the frame itself and the right one doesn't: left = 3 shows i, i - 1
      // and i - 2, while right = 3 shows i + 1 and i + 2. A right width of 0 or 1 therefore means
      // no lookahead.
      const bool seen = j <= i ? i - j < left : j - i < right;
      out[i * T + j] = seen ? 0.0f : hidden;
    }
}

// Turns n samples into N frames of F samples, then halves the rate twice to T frames for the
// transformer layers. The caller must upload the audio and every mask before computing, and must
// check the graph pointer, which stays null on the refusals below.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int64_t n, bool flash) {
  EncoderGraph g;
  const int32_t F = hp.frame_len;
  if (ctx == nullptr || n <= 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), static_cast<int>(n));
    return g;
  }
  if (F <= 0 || F > n) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
               static_cast<int>(n));
    return g;
  }
  if (n % F != 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad before "
               "calling)",
               static_cast<int>(n), F);
    return g;
  }
  const int64_t N = n / F;
  const int32_t H = hp.enc_n_heads, hd = hp.enc_head_dim;
  const int32_t hd_pad = padded_head(hd, hp.pad_head_dim_to_multiple_of);
  g.audio = graph::named_kept(input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), "enc.audio.in"), "enc.audio.in");
  // ggml_norm works along the first dimension, so each frame is centred and scaled by its own
  // samples. A positive cmvn_eps keeps a constant frame, such as silence, from dividing by zero.
  ggml_tensor* x = ggml_norm(ctx, ggml_reshape_2d(ctx, g.audio, F, N), hp.cmvn_eps);
  g.cmvn = graph::named_kept(x, "enc.embedder.cmvn.out");
  // asinh(k·x), k = exp(log_k)
  ggml_tensor* y = ggml_mul(ctx, x, ggml_exp(ctx, w.log_k));
  // Spelled out as log(y + sqrt(y² + 1)), with the scale-bias call adding the 1. For y = 0.75 the
  // root is 1.25 and the result log 2 ≈ 0.693.
  x = ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
  g.comp = graph::named_kept(x, "enc.embedder.comp.out");
  x = ggml_silu(ctx, matmul(ctx, w.linear, x));  // [D, N]
  g.linear = graph::named_kept(x, "enc.embedder.linear.out");
  // The convolutions run time-fastest; their outputs go back to channel-fastest.
  x = ggml_silu(ctx, causal_conv(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), w.conv1_w, w.conv1_b));
  g.conv1 = graph::named_kept(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.conv1.out");  // [2D, N1]
  // No activation follows the second convolution. ggml_cont is needed after each transpose because
  // a transpose only swaps strides, and the reshape inside causal_conv requires contiguous data.
  x = causal_conv(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1)), w.conv2_w, w.conv2_b);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]
  g.conv2 = graph::named_kept(x, "enc.embedder.conv2.out");
  const int64_t T = x->ne[1];

  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    char name[64];
    std::snprintf(name, sizeof(name), "enc.swa_mask.%zu", l);
    // Each layer has its own mask since sliding_windows gives each its own left and right widths.
    g.masks.push_back(input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name));
  }
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const EncoderLayer& L = w.enc_layers[l];
    ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_attn, nullptr);
    auto heads = [&](ggml_tensor* wt) {
      // [hd, H, T] becomes [hd, T, H], so that every head is a separate matrix over time.
      return ggml_permute(ctx, ggml_reshape_3d(ctx, matmul(ctx, wt, h), hd, H, T), 0, 2, 1, 3);
    };
    ggml_tensor* a = attention(ctx, heads(L.q), heads(L.k), heads(L.v), g.masks[l], hd, hd_pad, flash);
    // H * hd may be smaller than the model width; the output matrix brings it back to D for the
    // residual sum.
    x = ggml_add(ctx, x, matmul(ctx, L.out, ggml_reshape_2d(ctx, a, int64_t{H} * hd, T)));
    x = encdec::encoder_feed_forward(ctx, x, L);
    if (dump_layer_selected(static_cast<int32_t>(l), static_cast<int32_t>(w.enc_layers.size()))) {
      char name[64];
      std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
      graph::named_kept(x, name);
    }
    g.layers.push_back(x);
  }
  g.output = graph::named_kept(graph::layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  g.T = static_cast<int32_t>(T);
  g.graph = encdec::encoder_graph(ctx, g.output, "moonshine_streaming encoder");
  return g;
}

// Adds learned positions to the encoder frames and, if the model has a projection, maps them to
// the decoder's width.
AdapterGraph build_adapter(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T) {
  AdapterGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  // Without a projection the output keeps the encoder's width, which the decoder could not take if
  // the two differ.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", hp.enc_d_model,
               hp.dec_d_model);
    return g;
  }
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T), "adapter.encoder_in");
  // Positions are an input rather than 0..T-1 built in, so a later window of a stream can continue
  // at its offset. Each id must be below the row count of the position table.
  g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
  g.pos_emb = graph::named_kept(ggml_get_rows(ctx, w.pos_emb, g.pos_ids), "adapter.pos_emb");
  ggml_tensor* x = ggml_add(ctx, g.input, g.pos_emb);
  if (hp.adapter_has_proj) x = matmul(ctx, w.adapter_proj, x);
  g.output = graph::named_kept(x, "adapter.out");
  ggml_set_output(g.output);
  g.graph = new_graph(ctx, 4096);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.pos_emb);
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::moonshine_streaming
