// Stacked mel frames through the block-local conformer encoder.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/conformer.hpp"
#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

}  // namespace

// Describes the computation without running it. A null graph in the result is the failure signal:
// it stays null when a block cannot be built or when the graph cannot be allocated, although other
// fields may already be set. T must be at least 1.
GraniteEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                        int32_t T) {
  GraniteEncoderGraph g;
  const int32_t C = hp.enc_context_size, H = hp.enc_hidden, N = hp.enc_n_layers;
  // NB is T / C rounded up and L is how many real frames the last block holds. With C = 200, T =
  // 450 gives NB = 3 and L = 50, while T = 400 gives NB = 2 and L = 200, so a full last block
  // yields C and not 0.
  const int32_t NB = (T + C - 1) / C, L = T - (NB - 1) * C;
  g.n_blocks = static_cast<uint32_t>(NB);
  g.last_block_len = static_cast<uint32_t>(L);
  g.mel_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
  g.attention_dists = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C),
                                       "enc.attention_dists");
  g.block_mask = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, NB), "enc.last_block_mask");
  // The pad brings the frames up to NB * C. When T is already a multiple of C there is nothing to
  // pad and zero_pad stays null, so whoever fills the inputs must test it.
  if (static_cast<int64_t>(NB) * C > T)
    g.zero_pad = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(NB) * C - T, 1),
                                  "enc.zero_pad");
  ggml_tensor* x = encdec::linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
  g.input_linear_out = graph::named_kept(x, "enc.input_linear.out");
  std::vector<ggml_tensor*> captured;
  for (int32_t i = 0; i < N; ++i) {
    const GraniteEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    const granite_conformer::BlockShape shape{H, hp.enc_n_heads, hp.enc_head_dim, hp.enc_conv_expansion,
                                              hp.enc_conv_kernel_size, C, NB, T};
    ggml_tensor* x5 =
        granite_conformer::build_block(ctx, x, b, shape, g.zero_pad, g.attention_dists, g.block_mask, nullptr);
    if (x5 == nullptr) return g;
    const auto& cat = hp.enc_cat_hidden_layers;
    // The list counts blocks from 1, hence i + 1. The capture comes before the CTC bypass below,
    // so a captured middle block lacks the bypass term.
    if (std::find(cat.begin(), cat.end(), i + 1) != cat.end()) captured.push_back(x5);
    // After the first half of the blocks, the CTC distribution is projected back and added to the
    // hidden state that the next block reads. With N = 1, N / 2 is 0 and the bypass is not built.
    if (i + 1 == N / 2) {
      ggml_tensor* s = ggml_soft_max(ctx, encdec::linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x5));
      x5 = ggml_add(ctx, x5, encdec::linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, s));
    }
    char name[64];
    if (i == 0) g.block0_out = graph::named_kept(x5, "enc.block.0.out");
    if (i == N / 2 && i != 0) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", N / 2);
      g.block_mid_out = graph::named_kept(x5, name);
    }
    // The N / 2 exclusion keeps a tensor from being named twice. With N = 2, block 1 is both
    // middle and last: it is named above, and block_last_out becomes an alias further down.
    if (i == N - 1 && i != 0 && i != N / 2) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", N - 1);
      g.block_last_out = graph::named_kept(x5, name);
    }
    if (i == N / 2 && g.block_mid_out == nullptr) g.block_mid_out = x5;
    if (i == N - 1 && g.block_last_out == nullptr) g.block_last_out = x5;
    x = x5;
  }
  // Going backwards while prepending keeps the captures in block order with the final output last:
  // for captures a, b the steps are b|x, then a|b|x. Dimension 0 grows to hidden * (1 + captures),
  // the width the projector expects.
  for (auto it = captured.rbegin(); it != captured.rend(); ++it) x = ggml_concat(ctx, *it, x, 0);
  if (captured.empty()) x = ggml_cont(ctx, x);  // a node of its own to carry the output name
  g.output = graph::named_kept(x, "enc.out");
  ggml_set_output(x);
  g.graph = encdec::new_graph(ctx, 16384);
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
