/*
 * Lays out the compute graph of a whole encoder; nothing is computed here. Mel frames go through
 * the subsampling front, an optional scaling, the blocks in order and an optional projection, and
 * one tensor is handed from stage to stage while the stages worth dumping are recorded in the
 * result. A null `graph` in that result is the sign of failure, since it is set near the end,
 * after the other stages have succeeded.
 */
#include "blocks/conformer_encoder.hpp"

#include <cmath>
#include <string>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe::conformer {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

void name_block(ggml_tensor* t, size_t i) {
  const std::string name = "enc.block." + std::to_string(i) + ".out";
  ggml_set_name(t, name.c_str());
  debug::mark_output(t);
}

}  // namespace

EncoderGraph build_encoder(ggml_context* ctx, const EncoderWeights& w, int32_t n_mel_frames, const EncoderOptions& o) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(kErr, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", o.who, static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  if (o.subsampling_factor != 8 || o.num_mels != 128) {
    log_printf(kErr, "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
               o.who, o.subsampling_factor, o.num_mels);
    return g;
  }
  g.mel_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
  ggml_tensor* x = build_pre_encode(ctx, w.pre, g.mel_in, o.flags, "enc.pre_encode", o.who, nullptr);
  if (x == nullptr) return g;
  g.pre_encode_out = x;
  debug::mark_output(x);
  // Runs after pre_encode_out is taken, so that dump shows the unscaled state; a width of 1024
  // would give a factor of 32.
  if (o.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(x->ne[0])));
  if (!w.blocks.empty()) {
    const int64_t D = x->ne[0], T = x->ne[1];
    // One entry per relative offset from -(T - 1) to T - 1: 100 subsampled frames need 199.
    g.pos_emb_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * T - 1), "pos_emb.in");
    BlockConfig cfg;
    cfg.d_model = static_cast<int32_t>(D);
    cfg.n_head = o.n_heads;
    cfg.conv_kernel = o.conv_kernel;
    cfg.flash_kv_type = o.flash_kv_type;
    cfg.use_flash = o.use_flash;
    cfg.direct_pw = o.flags[0];
    cfg.direct_dw = o.flags[1];
    cfg.blas_products = o.blas_products;
    const size_t last = w.blocks.size() - 1;
    for (size_t i = 0; i < w.blocks.size(); ++i) {
      x = build_block(ctx, x, g.pos_emb_in, w.blocks[i], cfg, nullptr);
      // Only the mel input survives a failed block; the tensors recorded so far are dropped.
      if (x == nullptr) return EncoderGraph{g.mel_in};
      if (i == 0) g.block0_out = x, name_block(x, i);
      // Block 0 is kept out of both tests, so an encoder of one block fills block0_out alone.
      if (i >= 1 && static_cast<int32_t>(i) == o.mid_index) g.block_mid_out = x, name_block(x, i);
      if (i >= 1 && i == last) g.block_last_out = x, name_block(x, i);
    }
  }
  g.native = graph::set_name(x, o.native_name);
  debug::mark_output(x);
  ggml_tensor* y = x;
  // Without a projection y stays x, and the naming below then applies to the native state itself.
  if (w.proj_w != nullptr) y = encdec::linear(ctx, w.proj_w, w.proj_b, x);
  graph::set_name(y, o.out_name);
  debug::mark_output(y);
  ggml_set_output(y);
  g.out = y;
  g.graph = encdec::new_graph(ctx, 16384);
  if (g.graph == nullptr) {
    log_printf(kErr, "%s encoder: ggml_new_graph_custom failed", o.who);
    return g;
  }
  ggml_build_forward_expand(g.graph, y);
  return g;
}

}  // namespace transcribe::conformer
