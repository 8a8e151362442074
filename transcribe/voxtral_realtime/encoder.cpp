// The audio side over a whole clip: stem, sliding-window encoder, projector.
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/encoder_blocks.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Builds the graphs that process a whole clip at once, without a streaming cache. The full graph
// runs mel frames through the stem, all encoder layers, the final norm and the projector, keeping
// the intermediate results under names of their own. The second graph stops after the stem. Both
// refuse clips under five mel frames and assign the graph pointer only after everything else has
// succeeded.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

}  // namespace

void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                         bool flash) {
  g = EncoderGraph{};
  if (ctx == nullptr || n_frames < 5) {
    log_printf(kErr, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_frames);
    return;
  }
  // Integer division: only whole groups of proj_downsample rows become audio tokens. T = 10 with a
  // factor of 4 gives 2 tokens, and the last 2 rows are dropped in project().
  const int32_t T = stem_frames(n_frames), n_audio = T / hp.proj_downsample;
  if (n_audio < 1) {
    log_printf(kErr, "voxtral_realtime encoder: T_enc=%d too small", T);
    return;
  }
  EncoderGraph r;
  r.T_conv = T;
  r.n_audio = n_audio;
  r.mel_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_frames), "enc.mel.in");
  r.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions");
  // Every frame is offered all T frames as keys, so the attention window is enforced only by the
  // values written into this mask.
  r.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "enc.attn_mask");
  ggml_tensor* x = graph::named_kept(stem(ctx, w, r.mel_in), "enc.embedder.out");
  r.stem_out = x;
  // The cache pointer is left null, which makes each layer attend to the keys and values computed
  // in this graph.
  EncoderAttention at{r.positions, r.mask, flash};
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    x = encoder_layer(ctx, x, w.enc_layers[l], hp, static_cast<int32_t>(l), at);
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    r.blocks.push_back(graph::named_kept(x, name));
  }
  r.enc_out = graph::named_kept(rms_mul(ctx, x, w.enc_final_norm, hp.enc_rms_eps), "enc.out");
  r.proj_out = graph::named_kept(project(ctx, w, hp, r.enc_out), "proj.out");
  // Drops the batch dimension, leaving one dec_hidden row per audio token.
  r.proj_out = ggml_reshape_2d(ctx, r.proj_out, hp.dec_hidden, n_audio);
  ggml_set_output(r.proj_out);
  r.out = r.proj_out;
  ggml_cgraph* gf = encdec::new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    g = r;
    return;
  }
  ggml_build_forward_expand(gf, r.proj_out);
  for (ggml_tensor* t : {r.stem_out, r.enc_out}) ggml_build_forward_expand(gf, t);
  for (ggml_tensor* t : r.blocks) ggml_build_forward_expand(gf, t);
  r.graph = gf;
  g = r;
}

void build_embedder_graph(EmbedderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames) {
  g = EmbedderGraph{};
  if (ctx == nullptr || n_frames < 5) {
    log_printf(kErr, "voxtral_realtime embedder: invalid n_mel_frames=%d", n_frames);
    return;
  }
  g.T_conv = stem_frames(n_frames);
  g.mel_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_frames), "enc.mel.in");
  g.out = stem(ctx, w, g.mel_in);
  ggml_set_name(g.out, "enc.embedder.out");
  ggml_set_output(g.out);
  // The stem alone needs far fewer nodes than the full encoder, hence the smaller graph capacity.
  ggml_cgraph* gf = encdec::new_graph(ctx, 2048);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime embedder: graph alloc failed");
    return;
  }
  ggml_build_forward_expand(gf, g.out);
  g.graph = gf;
}

}  // namespace transcribe::voxtral_realtime
