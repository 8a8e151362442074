// The windowed Q-former: learned queries attend to each window of encoder
// frames and become rows of the decoder's width.
#include <cmath>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "granite/model.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::granite {

// T is the number of encoder frames and must be at least 1. As with the encoder, a null graph in
// the result means failure. The hparams must have passed read_hparams, since downsample_rate and
// the head count are used as divisors.
GraniteProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                            int32_t T) {
  GraniteProjectorGraph g;
  const int32_t W = hp.window_size, Q = hp.window_size / hp.downsample_rate, P = hp.prj_hidden, NH = hp.prj_n_heads;
  if (P % NH != 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, NH);
    return g;
  }
  const int32_t d = P / NH, E = hp.prj_encoder_hidden_size;
  // Rounds up to whole windows. With W = 15 and T = 50 there are 4 windows and 10 padding frames,
  // giving 4 * 3 = 12 audio rows.
  const int32_t NW = (T + W - 1) / W, pad = NW * W - T;
  g.n_windows = static_cast<uint32_t>(NW);
  g.n_audio_tokens = static_cast<uint32_t>(NW * Q);
  g.n_pad_frames = static_cast<uint32_t>(pad);
  g.enc_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T), "proj.enc_in");
  ggml_tensor* frames = g.enc_in;
  if (pad > 0) {
    g.enc_pad = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, pad), "proj.enc_pad");
    frames = ggml_concat(ctx, frames, g.enc_pad, 1);
  }
  // Splits the frames into windows along a third dimension. The element count matches only because
  // padding has made the frame count NW * W.
  ggml_tensor* windows = ggml_reshape_3d(ctx, frames, E, W, NW);
  const float eps = hp.prj_layer_norm_eps;
  // ggml_norm has no learned parameters, so the scale and the optional bias are applied
  // separately.
  auto ln = [&](ggml_tensor* x, ggml_tensor* wt, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), wt);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
  };
  // The cast lets the stored query have another tensor type while the arithmetic runs in F32.
  ggml_tensor* query = ln(ggml_cast(ctx, w.query, GGML_TYPE_F32), w.query_norm_w, w.query_norm_b);
  // The literal 3 works with Q because read_hparams insists that window_size / downsample_rate is
  // 3. Every window starts from the same queries, and the third dimension keeps the windows apart.
  ggml_tensor* h = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, query, P, 3, 1), P, Q, NW, 1);
  h = ggml_reshape_3d(ctx, h, P, Q, NW);
  for (const GraniteQFormerBlock& b : w.qformer) {
    ggml_tensor* a = qformer_attention(ctx, encdec::linear(ctx, b.sa_q_w, b.sa_q_b, h),
                                       encdec::linear(ctx, b.sa_k_w, b.sa_k_b, h),
                                       encdec::linear(ctx, b.sa_v_w, b.sa_v_b, h), NH, d);
    // Post-norm order: the residual is added first and the sum is normalized. Moving the norm
    // ahead of the addition would change the results for the stored weights.
    ggml_tensor* h1 = ln(ggml_add(ctx, encdec::linear(ctx, b.sa_out_w, b.sa_out_b, a), h), b.norm_sa_w, b.norm_sa_b);
    // Queries come from the running state, but keys and values come from the original windows in
    // every layer, so the encoder frames themselves are never updated.
    ggml_tensor* c = qformer_attention(ctx, encdec::linear(ctx, b.ca_q_w, b.ca_q_b, h1),
                                       encdec::linear(ctx, b.ca_k_w, b.ca_k_b, windows),
                                       encdec::linear(ctx, b.ca_v_w, b.ca_v_b, windows), NH, d);
    ggml_tensor* h2 = ln(ggml_add(ctx, encdec::linear(ctx, b.ca_out_w, b.ca_out_b, c), h1), b.norm_ca_w, b.norm_ca_b);
    ggml_tensor* f = encdec::linear(ctx, b.ffn_down_w, b.ffn_down_b,
                                       graph::gelu_erf(ctx, encdec::linear(ctx, b.ffn_up_w, b.ffn_up_b, h2)));
    h = ln(ggml_add(ctx, f, h2), b.norm_ffn_w, b.norm_ffn_b);
  }
  // With no layers h would still be the reshaped query; the copy gives the name and output mark
  // below a node of their own.
  if (w.qformer.empty()) h = ggml_cont(ctx, h);
  g.qformer_out = h;
  ggml_set_name(h, "proj.qformer.out");
  debug::mark_output(h);
  // Merges the query and window dimensions. Queries vary fastest, so the rows run through window
  // 0's three queries, then window 1's, which keeps windows in time order.
  ggml_tensor* y = encdec::linear(ctx, w.proj_linear_w, w.proj_linear_b, ggml_reshape_2d(ctx, h, P, NW * Q));
  ggml_set_name(y, "proj.out");
  ggml_set_output(y);
  debug::mark_output(y);
  g.output = y;
  g.graph = encdec::new_graph(ctx, 4096);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "granite projector: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, y);
  ggml_build_forward_expand(g.graph, h);
  return g;
}

}  // namespace transcribe::granite
