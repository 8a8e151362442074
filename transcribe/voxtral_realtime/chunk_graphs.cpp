// The stem and the encoder run a stream chunk by chunk: the stem carries its
// left context in two small caches, the encoder in its key/value cache.
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/encoder_blocks.hpp"
#include "voxtral_realtime/stream.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Builds the two ggml graphs of one streaming step. The first turns m new mel frames plus the
// carried left context into m / 2 embedding rows, and also outputs the row to be fed back as
// context for the next chunk. The second takes n such rows through the encoder layers, which write
// into and read from the key/value cache, and projects the result. On rejected arguments or a
// failed graph allocation each logs and returns before the graph pointer is assigned.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

}  // namespace

// Room for a whole attention window and one chunk beside it, so a chunk can be written while the
// window is still held. A window of 2000 gives 2000 + kChunkRows; small windows get 1536.
int32_t encoder_cache_slots(const HParams& hp) { return std::max(1536, hp.enc_window + kChunkRows); }

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t m) {
  EmbedderChunkGraph g;
  // m must be even because the second convolution has stride 2 and starts each chunk on the same
  // phase. With m = 8, 10 frames go in and 8 rows come out, then 9 rows go in and 4 come out.
  if (ctx == nullptr || m < 2 || m % 2 != 0) {
    log_printf(kErr, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", m);
    return g;
  }
  const int64_t M = hp.enc_num_mel_bins, D = hp.enc_d_model;
  g.n_out = static_cast<uint32_t>(m / 2);
  g.mel_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, m), "enc.mel.chunk.in");
  g.conv0_cache = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 2), "enc.conv0.cache");
  g.conv1_cache = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 1), "enc.conv1.cache");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1)));  // [m+2, M]
  ggml_tensor* h = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);                                          // [m, D]
  h = ggml_reshape_2d(ctx, h, m, D);
  // The last time step of h, at offset m - 1 in each of the D channels, turned into a [D, 1] row
  // of the same shape as conv1_cache.
  g.conv1_next = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, h, 1, D, h->nb[1], (m - 1) * h->nb[0])));
  ggml_set_name(g.conv1_next, "enc.conv1.cache.next");
  ggml_set_output(g.conv1_next);
  ggml_tensor* y = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache)), h, 0);  // [m+1, D]
  ggml_tensor* z = ggml_reshape_2d(ctx, conv_gelu(ctx, w.conv1_w, w.conv1_b, y, 2), m / 2, D);
  g.out = ggml_cont(ctx, ggml_transpose(ctx, z));
  ggml_set_name(g.out, "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  ggml_cgraph* gf = encdec::new_graph(ctx, 2048);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime embedder chunk: graph alloc failed");
    return g;
  }
  ggml_build_forward_expand(gf, g.out);
  // g.out does not depend on this tensor, so without its own expansion it would not be computed.
  ggml_build_forward_expand(gf, g.conv1_next);
  g.graph = gf;
  return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int32_t n, int32_t write,
                                            int32_t read_start, int32_t read_len, bool flash) {
  EncoderChunkGraph g;
  const int32_t C = cache.n_ctx;
  // Slots do not wrap inside the graph: the written and the read range must each be contiguous and
  // end within C. With C = 1536 and n = 8, write may be at most 1528. Requiring n to be a multiple
  // of the downsample factor keeps project() from dropping rows.
  if (n <= 0 || ctx == nullptr || read_len <= 0 || write < 0 || read_start < 0 || n % hp.proj_downsample != 0 ||
      int64_t{read_start} + read_len > C || int64_t{write} + n > C || cache.k == nullptr) {
    log_printf(kErr,
               "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)", n,
               write, read_start, read_len, C);
    return g;
  }
  g.n_new = n;
  g.read_len = read_len;
  g.n_proj = n / hp.proj_downsample;
  g.embed_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, n), "enc.chunk.embed_in");
  g.positions = encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "enc.chunk.positions");
  g.mask = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n), "enc.chunk.mask");
  // The graph must exist before the layers are built, since encoder_layer adds its cache writes to
  // it directly.
  ggml_cgraph* gf = encdec::new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(kErr, "voxtral_realtime enc-chunk: graph alloc failed");
    return g;
  }
  EncoderAttention at{g.positions, g.mask, flash, gf, &cache, write, read_start, read_len};
  ggml_tensor* x = g.embed_in;
  for (size_t l = 0; l < w.enc_layers.size(); ++l)
    x = encoder_layer(ctx, x, w.enc_layers[l], hp, static_cast<int32_t>(l), at);
  g.enc_out = rms_mul(ctx, x, w.enc_final_norm, hp.enc_rms_eps);
  ggml_set_name(g.enc_out, "enc.chunk.enc_out");
  g.proj_out = project(ctx, w, hp, g.enc_out);
  ggml_set_name(g.proj_out, "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(gf, g.proj_out);
  ggml_build_forward_expand(gf, g.enc_out);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::voxtral_realtime
