// Stacked mel frames through the block-local conformer encoder.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/conformer.hpp"
#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

ggml_tensor* named(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  debug::mark_output(t);
  return t;
}

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteEncoderBlock& b, const GraniteHParams& hp) {
  const int64_t H = hp.enc_hidden, Cc = static_cast<int64_t>(hp.enc_hidden) * hp.enc_conv_expansion, T = x->ne[1];
  ggml_tensor* h = ln(ctx, x, b.norm_conv_w, b.norm_conv_b);
  ggml_tensor* p = moonshine::linear(ctx, ggml_reshape_2d(ctx, b.pw1_w, H, 2 * Cc), b.pw1_b, h);  // [2Cc, T]
  ggml_tensor* value = ggml_view_2d(ctx, p, Cc, T, p->nb[1], 0);
  ggml_tensor* gate = ggml_view_2d(ctx, p, Cc, T, p->nb[1], static_cast<size_t>(Cc) * ggml_element_size(p));
  ggml_tensor* g = ggml_mul(ctx, ggml_cont(ctx, value), ggml_sigmoid(ctx, ggml_cont(ctx, gate)));
  ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, g));  // [T, Cc]
  t = graph::depthwise_conv1d(ctx, b.dw_w, ggml_reshape_3d(ctx, t, T, Cc, 1), 1, (hp.enc_conv_kernel_size - 1) / 2, 1);
  t = ggml_silu(ctx, graph::apply_batch_norm(ctx, t, b.bn_scale, b.bn_shift));
  ggml_tensor* u = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, t, T, Cc)));  // [Cc, T]
  return moonshine::linear(ctx, ggml_reshape_2d(ctx, b.pw2_w, Cc, H), b.pw2_b, u);
}

}  // namespace

transcribe_status stack_mel_frames(const MelFrontend& fe, const float* pcm, int32_t n_samples, int32_t n_threads,
                                   std::vector<float>& out, int32_t& n_rows) {
  if (pcm == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0, n_frames = 0;
  if (transcribe_status st = fe.compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_frames, n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (n_mels < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  n_frames -= n_frames % 2;
  if (n_frames < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto S = static_cast<int32_t>(mel.size() / static_cast<size_t>(n_mels));
  if (S < n_frames) {
    log_printf(kErr, "granite: mel buffer stride (%d) < expected frames (%d)", S, n_frames);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  n_rows = n_frames / 2;
  const size_t M = static_cast<size_t>(n_mels);
  out.resize(2 * M * static_cast<size_t>(n_rows));
  for (size_t t = 0; t < static_cast<size_t>(n_rows); ++t)
    for (size_t m = 0; m < M; ++m) {
      out[t * 2 * M + m] = mel[m * static_cast<size_t>(S) + 2 * t];
      out[t * 2 * M + M + m] = mel[m * static_cast<size_t>(S) + 2 * t + 1];
    }
  return TRANSCRIBE_STATUS_OK;
}

std::vector<int32_t> attention_distances(int32_t C, int32_t offset) {
  std::vector<int32_t> d(static_cast<size_t>(std::max(C, 0)) * static_cast<size_t>(std::max(C, 0)));
  for (int32_t i = 0; i < C; ++i)
    for (int32_t j = 0; j < C; ++j) d[static_cast<size_t>(i * C + j)] = offset + i - j;
  return d;
}

std::vector<float> last_block_mask(int32_t C, int32_t k) {
  std::vector<float> m(static_cast<size_t>(std::max(C, 0)) * static_cast<size_t>(std::max(C, 0)), 0.0f);
  if (k <= 0 || k >= C) return m;
  for (int32_t r = 0; r < C; ++r)
    for (int32_t c = k; c < C; ++c) m[static_cast<size_t>(r * C + c)] = -INFINITY;
  return m;
}

GraniteEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                        int32_t T) {
  GraniteEncoderGraph g;
  const int32_t C = hp.enc_context_size, H = hp.enc_hidden, N = hp.enc_n_layers;
  const int32_t NB = (T + C - 1) / C, L = T - (NB - 1) * C;
  g.n_blocks = static_cast<uint32_t>(NB);
  g.last_block_len = static_cast<uint32_t>(L);
  g.mel_in = moonshine::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
  g.attention_dists = moonshine::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C),
                                       "enc.attention_dists");
  g.block_mask = moonshine::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, NB), "enc.last_block_mask");
  if (static_cast<int64_t>(NB) * C > T)
    g.zero_pad = moonshine::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(NB) * C - T, 1),
                                  "enc.zero_pad");
  ggml_tensor* x = moonshine::linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
  g.input_linear_out = named(x, "enc.input_linear.out");
  std::vector<ggml_tensor*> captured;
  for (int32_t i = 0; i < N; ++i) {
    const GraniteEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    ggml_tensor* x1 = conformer::build_feed_forward(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b,
                                                    b.ff1_down_w, b.ff1_down_b);
    const ShawAttnWeights aw{b.norm_attn_w, b.norm_attn_b, b.attn_q_w, b.attn_kv_w, b.rel_pos_emb, b.attn_out_w,
                             b.attn_out_b};
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, ggml_reshape_3d(ctx, x1, H, T, 1), g.zero_pad,
                                                        g.attention_dists, g.block_mask, aw, 1e-5f, hp.enc_n_heads,
                                                        hp.enc_head_dim, C, NB, T);
    if (a == nullptr) return g;
    ggml_tensor* x2 = ggml_add(ctx, x1, ggml_reshape_2d(ctx, a, H, T));
    ggml_tensor* x3 = ggml_add(ctx, x2, conv_module(ctx, x2, b, hp));
    ggml_tensor* x4 = conformer::build_feed_forward(ctx, x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b,
                                                    b.ff2_down_w, b.ff2_down_b);
    ggml_tensor* x5 = ln(ctx, x4, b.norm_post_w, b.norm_post_b);
    const auto& cat = hp.enc_cat_hidden_layers;
    if (std::find(cat.begin(), cat.end(), i + 1) != cat.end()) captured.push_back(x5);
    if (i + 1 == N / 2) {
      ggml_tensor* s = ggml_soft_max(ctx, moonshine::linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x5));
      x5 = ggml_add(ctx, x5, moonshine::linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, s));
    }
    char name[64];
    if (i == 0) g.block0_out = named(x5, "enc.block.0.out");
    if (i == N / 2 && i != 0) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", N / 2);
      g.block_mid_out = named(x5, name);
    }
    if (i == N - 1 && i != 0 && i != N / 2) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", N - 1);
      g.block_last_out = named(x5, name);
    }
    if (i == N / 2 && g.block_mid_out == nullptr) g.block_mid_out = x5;
    if (i == N - 1 && g.block_last_out == nullptr) g.block_last_out = x5;
    x = x5;
  }
  for (auto it = captured.rbegin(); it != captured.rend(); ++it) x = ggml_concat(ctx, *it, x, 0);
  if (captured.empty()) x = ggml_cont(ctx, x);  // a node of its own to carry the output name
  g.output = named(x, "enc.out");
  ggml_set_output(x);
  g.graph = moonshine::new_graph(ctx, 16384);
  if (g.graph == nullptr) {
    log_printf(kErr, "granite encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  for (ggml_tensor* t : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  return g;
}

}  // namespace transcribe::granite
