// The SANM encoder over the stacked filter-bank frames, and the adaptor into
// the decoder's width.
#include <cmath>
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// The stack's kept layer outputs, found in the graph by the names the SANM
// encoder gives them ("<prefix>.<i>.out").
SanmStackOutputs stack_outputs(ggml_cgraph* graph, const char* prefix, int32_t n) {
  auto layer = [&](int32_t i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
    return ggml_graph_get_tensor(graph, name);
  };
  SanmStackOutputs o;
  // No layer is reported twice: 1 layer sets only `first`, 2 set `first` and `mid` (layer 1), 3
  // set layers 0, 1 and 2, and 50 set 0, 25 and 49.
  if (n < 1) return o;
  o.first = layer(0);
  if (n / 2 != 0) o.mid = layer(n / 2);
  if (n - 1 != 0 && n - 1 != n / 2) o.last = layer(n - 1);
  return o;
}

}  // namespace

// At the low frame rate this rounds up to one token per 8 frames: 16 give 2, 17 give 3. The
// formula holds for n >= 1.
int32_t audio_token_count(int32_t n, bool low_frame_rate) { return low_frame_rate ? (n - 1) / 8 + 1 : n; }

// Only lays out the computation: the caller fills `input` and `pe`, one column per frame, before
// running it. Bad arguments are logged and `g` comes back unbuilt, so check `graph` before use.
FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int32_t n_lfr_frames) {
  FunAsrNanoEncoderGraph g;
  if (ctx == nullptr || n_lfr_frames < 1) {
    log_printf(kErr, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx),
               n_lfr_frames);
    return g;
  }
  const int64_t I = hp.enc_d_input, T = n_lfr_frames;
  g.input = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, T), "frontend.in");
  graph::named_kept(g.input, "frontend.fbank.lfr.cmvn.out");
  g.pe = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, T), "pe.in");
  // Only the features are scaled, by about 22.6 for a width of 512; the position values are added
  // as they are, so they must not be scaled beforehand.
  ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, g.input, std::sqrt(static_cast<float>(hp.enc_d_model))), g.pe);
  g.embed_out = graph::named_kept(x, "enc.embed.out");
  sanm::Config c;
  c.n_head = hp.enc_n_heads;
  c.d_att = hp.enc_d_model;
  c.fsmn_kernel = hp.enc_kernel_size;
  c.use_flash = true;
  x = sanm::build_encoder(ctx, x, w.enc, c);
  g.output = x;
  g.graph = graph::output_graph(ctx, x, 8192, "funasr_nano encoder: ggml_new_graph_custom failed");
  // The lookups below search the graph, so a failed allocation has to leave first.
  if (g.graph == nullptr) return g;
  // sanm::build_encoder returns just the final tensor; the inner ones can be reached only by the
  // names it gave them, and renaming them there would break these lookups.
  g.encoders0_out = ggml_graph_get_tensor(g.graph, "enc.encoders0.0.out");
  g.after_norm_out = ggml_graph_get_tensor(g.graph, "enc.after_norm.out");
  g.encoders = stack_outputs(g.graph, "enc.encoders", static_cast<int32_t>(w.enc.encoders.size()));
  g.tp_encoders = stack_outputs(g.graph, "enc.tp_encoders", static_cast<int32_t>(w.enc.tp_encoders.size()));
  return g;
}

// Two linear layers with a ReLU between them bring the encoder's width to the decoder's, then the
// attention blocks refine it. The frame count T_in is unchanged throughout.
FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int32_t T_in) {
  FunAsrNanoAdaptorGraph g;
  if (ctx == nullptr || T_in < 1) {
    log_printf(kErr, "funasr_nano adaptor: invalid arg (T_in=%d)", T_in);
    return g;
  }
  const int64_t L = hp.adaptor_llm_dim, h = hp.adaptor_n_heads, d = hp.adaptor_d_head;
  const float eps = hp.adaptor_layer_norm_eps;
  g.input = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.adaptor_encoder_dim, T_in), "adaptor.enc_in");
  ggml_tensor* x = graph::named_kept(encdec::linear(ctx, w.linear1_w, w.linear1_b, g.input), "adaptor.linear1.out");
  g.linear1_out = x;
  x = graph::named_kept(encdec::linear(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, x)), "adaptor.linear2.out");
  g.linear2_out = x;
  // ggml_norm has no learned parameters, so the weight and the optional bias are applied here.
  auto norm = [&](ggml_tensor* t, ggml_tensor* wt, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, t, eps), wt);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
  };
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    const FunAsrNanoAdaptorBlock& b = w.adaptor_blocks[i];
    ggml_tensor* n = norm(x, b.norm_attn_w, b.norm_attn_b);
    const int64_t T = n->ne[1];
    auto heads = [&](ggml_tensor* wt, ggml_tensor* bias) {
      // Splits the width into h heads of d values, then swaps heads and frames to give d x T x h,
      // the layout the attention call takes. The permute is only a view, hence the copy.
      ggml_tensor* t = ggml_reshape_4d(ctx, encdec::linear(ctx, wt, bias, n), d, h, T, 1);
      return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    // No mask: each frame attends to the whole clip. The scale is the usual 1 / sqrt(d), 0.125 for
    // heads of 64.
    ggml_tensor* a = ggml_flash_attn_ext(ctx, heads(b.q_w, b.q_b), heads(b.k_w, b.k_b), heads(b.v_w, b.v_b), nullptr,
                                         1.0f / std::sqrt(static_cast<float>(d)), 0.0f, 0.0f);
    // The attention result already has its heads next to each other per frame, so no permute back
    // is needed. d * h must equal L, as 64 * 8 = 512 does, or the reshape fails.
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), L, T);
    // The residual adds the input from before the norm; the feed-forward step below does the same
    // with x1.
    ggml_tensor* x1 = ggml_add(ctx, x, encdec::linear(ctx, b.out_w, b.out_b, a));
    ggml_tensor* m = norm(x1, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x1,
                 encdec::linear(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, encdec::linear(ctx, b.fc1_w, b.fc1_b, m))));
    if (i == 0) g.block0_out = graph::named_kept(x, "adaptor.blocks.0.out");
  }
  // With a single block, x is still the tensor named "adaptor.blocks.0.out", and naming it again
  // would lose that name.
  if (!w.adaptor_blocks.empty()) x = ggml_cont(ctx, x);  // a node of its own to carry the final name
  graph::named_kept(x, "adaptor.out");
  g.output = x;
  // May be null on failure; the caller has to test it.
  g.graph = graph::output_graph(ctx, x, 2048, "funasr_nano adaptor: ggml_new_graph_custom failed");
  return g;
}

}  // namespace transcribe::funasr_nano
