// The audio encoder: chunked stride-2 convolutions, a per-chunk position
// table, pre-norm transformer layers over all frames, a GELU projection.
#include "qwen3_asr/encoder.hpp"

#include <cmath>
#include <algorithm>
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::qwen3_asr {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// ggml_conv_2d lays an F32 kernel's input out in F16; an F32 kernel keeps F32 here.
ggml_tensor* conv_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // Each stage halves both time and mel bands, rounding up; conv_out_length must follow the same
  // rule.
  ggml_tensor* y = graph::conv2d(ctx, w, x, 2, 2, 1, 1, 1, 1);
  // The bias is reshaped to [1, 1, C, 1] so that it broadcasts over width, height and chunks.
  y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
  return graph::gelu_erf(ctx, y);
}

// The three convolutions and the projection to d_model: [D, W, n_chunks]; null when W is not A.
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* mel, const audio_lm::Weights& w, int32_t A, bool batched) {
  ggml_tensor* x = conv_stage(ctx, mel, w.conv0_w, w.conv0_b);
  x = conv_stage(ctx, x, w.conv1_w, w.conv1_b);
  x = conv_stage(ctx, x, w.conv2_w, w.conv2_b);  // [W, M3, C, n]
  // A comes from conv_out_length, while the real width follows from the kernels loaded. If they
  // differed, neither the position table nor the later reshape to A rows per chunk would fit.
  if (x->ne[0] != A) {
    const auto W = static_cast<long long>(x->ne[0]);
    if (batched)
      log_printf(kErr, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld", W,
                 static_cast<long long>(A));
    else
      log_printf(kErr, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld", W,
                 static_cast<long long>(A));
    return nullptr;
  }
  // Puts bands and channels side by side, so that each time step becomes one vector of M3 * C
  // values. The copy is needed because a reshape wants contiguous memory.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [M3, C, W, n]
  x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
  return ggml_mul_mat(ctx, w.conv_out_w, x);
}

// Shared by both graphs; ln_post is null where the caller keeps no intermediate output.
ggml_tensor* head(ggml_context* ctx, ggml_tensor* x, const audio_lm::Weights& w, ggml_tensor** ln_post) {
  x = graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  if (ln_post != nullptr) *ln_post = graph::named_kept(x, "enc.ln_post.out");
  x = graph::gelu_erf(ctx, encdec::linear(ctx, w.proj1_w, w.proj1_b, x));
  return encdec::linear(ctx, w.proj2_w, w.proj2_b, x);
}

}  // namespace

// Pads clips shorter than half a second with trailing zeros before the mel pass: at 16000 Hz, 3000
// samples get 5000 zeros. Longer clips go in as they are, without a copy. n_samples must not be
// negative.
transcribe_status clip_features(const MelFrontend& fe, const audio_lm::HParams& hp, const float* pcm,
                                int32_t n_samples, std::vector<float>& out, int32_t& n_mels, int32_t& n_frames,
                                int32_t n_threads) {
  const int32_t least = hp.frontend.sample_rate / 2;
  if (n_samples >= least) return fe.compute(pcm, static_cast<size_t>(n_samples), out, n_mels, n_frames, n_threads);
  std::vector<float> padded(static_cast<size_t>(least), 0.0f);
  std::copy_n(pcm, n_samples, padded.begin());
  return fe.compute(padded.data(), padded.size(), out, n_mels, n_frames, n_threads);
}

// Rows left after the three convolutions, each rounding up: 100 frames give 50, 25, then 13. One
// frame still gives one row, so a non-empty chunk never vanishes.
int32_t conv_out_length(int32_t n) {
  for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
  return n;
}

// With enc_n_window 50, chunk_len is 100 and 250 frames make 3 chunks, the last of 50. These give
// 13, 13 and 7 rows: padded_len is 39 and T_enc 33. For no frames or no window it returns early,
// and callers test n_chunks < 1.
QwenAsrChunkPlan make_chunk_plan(int32_t n_frames, const audio_lm::HParams& hp) {
  QwenAsrChunkPlan p;
  p.n_frames = n_frames;
  p.chunk_len = 2 * hp.enc_n_window;
  if (hp.enc_n_window < 1 || n_frames < 1) return p;
  p.n_chunks = (n_frames + p.chunk_len - 1) / p.chunk_len;
  // Lies in 1 to chunk_len: 200 frames give two chunks with a last one of 100, not a third, empty
  // one.
  p.last_chunk_len = n_frames - (p.n_chunks - 1) * p.chunk_len;
  p.per_chunk_aftercnn = conv_out_length(p.chunk_len);
  p.last_aftercnn = conv_out_length(p.last_chunk_len);
  p.padded_len = p.n_chunks * p.per_chunk_aftercnn;
  p.T_enc = (p.n_chunks - 1) * p.per_chunk_aftercnn + p.last_aftercnn;
  // The length if the clip were convolved in one piece, which can differ from T_enc: 250 frames
  // give 32 here but 33 in chunks.
  p.total_aftercnn = conv_out_length(n_frames);
  return p;
}

// Row p holds d/2 sines, then d/2 cosines, of p times rates falling geometrically from 1 to
// 1/max_timescale. An odd d gives a table of zeros, a non-positive size an empty one.
std::vector<float> sinusoid_position_table(int32_t d, int32_t n, double max_timescale) {
  std::vector<float> t(static_cast<size_t>(d > 0 && n > 0 ? static_cast<int64_t>(d) * n : 0), 0.0f);
  if (d < 1 || n < 1 || d % 2 != 0) return t;
  const int32_t h = d / 2;
  const double g = -std::log(max_timescale) / (h - 1);
  for (int32_t p = 0; p < n; ++p)
    for (int32_t i = 0; i < h; ++i) {
      const double a = p * std::exp(i * g);
      t[static_cast<size_t>(p) * d + i] = static_cast<float>(std::sin(a));
      t[static_cast<size_t>(p) * d + h + i] = static_cast<float>(std::cos(a));
    }
  return t;
}

// Attention window in encoder rows, counted in whole chunks: with 100-frame chunks and
// enc_n_window_infer 800 it is 8 * 13 = 104. Zero means no windows, so each row sees all valid
// rows.
int32_t attention_window(const audio_lm::HParams& hp) {
  const int32_t chunk_len = 2 * hp.enc_n_window;
  const int32_t chunks = chunk_len > 0 ? hp.enc_n_window_infer / chunk_len : 0;
  return chunks >= 1 ? chunks * conv_out_length(chunk_len) : 0;
}

// Builds a rows x rows mask, 0 where row r may look and -inf elsewhere. With rows 6, valid 5 and
// window 2, row 3 sees columns 2 and 3, row 4 only itself. valid must not exceed rows, or the fill
// would run into the next row.
std::vector<float> window_mask(int32_t rows, int32_t valid, int32_t window) {
  const auto n = static_cast<size_t>(std::max(rows, 0));
  std::vector<float> m(n * n, -INFINITY);
  for (int32_t r = 0; r < rows; ++r) {
    int32_t lo = 0, hi = valid;
    // Padding rows skip the windows and see all the valid columns, so that no row is left fully
    // masked.
    if (window > 0 && r < valid) {
      lo = r / window * window;
      hi = std::min(valid, lo + window);
    }
    std::fill(m.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * n + static_cast<size_t>(lo)),
              m.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * n + static_cast<size_t>(hi)), 0.0f);
  }
  return m;
}

// Recuts features stored band by band over the whole clip into chunks, each with its bands in
// turn, which is the memory order of mel_in. The tail of a short last chunk stays zero, and
// earlier contents of out are replaced.
void split_mel_chunks(const std::vector<float>& features, int32_t n_mels, int32_t n_frames,
                      const QwenAsrChunkPlan& plan, std::vector<float>& out) {
  const size_t L = static_cast<size_t>(plan.chunk_len);
  out.assign(static_cast<size_t>(plan.n_chunks) * n_mels * L, 0.0f);
  for (int32_t c = 0; c < plan.n_chunks; ++c) {
    const int32_t len = c == plan.n_chunks - 1 ? plan.last_chunk_len : plan.chunk_len;
    for (int32_t m = 0; m < n_mels; ++m) {
      const float* src = features.data() + static_cast<size_t>(m) * n_frames + static_cast<size_t>(c) * L;
      std::copy_n(src, len, out.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(c) * n_mels + m) * L));
    }
  }
}

// One pre-norm layer for both graphs: x is [D, T] or [D, T, B], and a missing third dimension
// reads as B = 1.
ggml_tensor* build_encoder_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const audio_lm::EncoderLayer& l,
                                 int32_t d_model, int32_t n_heads, bool use_flash) {
  const int64_t T = x->ne[1], B = x->ne[2];
  const int32_t hd = d_model / n_heads;
  ggml_tensor* h = graph::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
  // Captures h by reference, so its three calls must come before h is reassigned for the
  // feed-forward half.
  auto heads = [&](ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* t = ggml_reshape_4d(ctx, encdec::linear(ctx, w, b, h), hd, n_heads, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, heads, B]
  };
  ggml_tensor* a = encdec::attention(ctx, heads(l.q_w, l.q_b), heads(l.k_w, l.k_b), heads(l.v_w, l.v_b), mask, hd,
                                        hd, use_flash);
  a = B == 1 ? ggml_reshape_2d(ctx, a, d_model, T) : ggml_reshape_3d(ctx, a, d_model, T, B);
  x = ggml_add(ctx, x, encdec::linear(ctx, l.out_w, l.out_b, a));
  h = graph::layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
  h = encdec::linear(ctx, l.fc2_w, l.fc2_b, graph::gelu_erf(ctx, encdec::linear(ctx, l.fc1_w, l.fc1_b, h)));
  return ggml_add(ctx, x, h);
}

// Only describes the computation for one clip; the caller allocates it and fills mel_in, pos_emb
// and attn_mask. On failure graph stays null, which callers have to check.
QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const audio_lm::Weights& w, const audio_lm::HParams& hp,
                                        const QwenAsrChunkPlan& plan, bool use_flash) {
  QwenAsrEncoderGraph g;
  g.plan = plan;
  if (ctx == nullptr || plan.n_chunks < 1) {
    log_printf(kErr, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx), plan.n_chunks);
    return g;
  }
  const int32_t D = hp.enc_d_model, A = plan.per_chunk_aftercnn;
  g.mel_in = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, plan.chunk_len, hp.enc_num_mel_bins, 1,
                                                 plan.n_chunks), "enc.mel_in");
  g.pos_emb = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, A), "enc.pos_emb.in");
  g.attn_mask = encdec::input(
      ggml_new_tensor_2d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, plan.T_enc, plan.T_enc), "enc.attn_mask.in");
  ggml_tensor* x = subsample(ctx, g.mel_in, w, A, false);
  if (x == nullptr) return g;
  g.subsample_out = graph::named_kept(x, "enc.subsample.out");
  // pos_emb has the rows of one chunk and broadcasts over the chunks, so positions restart at
  // each. Then the chunks are joined into one sequence.
  x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, x, g.pos_emb)), D, plan.padded_len);
  // Cuts off the rows made from the last chunk's padding, 39 down to 33 in the 250-frame example,
  // so this graph's mask needs no padding rows.
  if (plan.T_enc < plan.padded_len) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, plan.T_enc, x->nb[1], 0));
  g.pos_add_out = graph::named_kept(x, "enc.pos_add.out");
  const int32_t n_layers = static_cast<int32_t>(w.enc_layers.size());
  for (int32_t il = 0; il < n_layers; ++il) {
    x = build_encoder_layer(ctx, x, g.attn_mask, w.enc_layers[static_cast<size_t>(il)], D, hp.enc_n_heads, use_flash);
    if (il == 0) g.block0_out = graph::named_kept(x, "enc.block.0.out");
    // A single-layer model has this output under block 0 already, so last_block_out stays unset
    // and the loop below tests for null.
    if (il == n_layers - 1 && n_layers > 1) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", il);
      g.last_block_out = graph::named_kept(x, name);
    }
  }
  x = head(ctx, x, w, &g.ln_post_out);
  g.proj_out = graph::named_kept(x, "enc.proj.out");
  g.output = x;
  g.graph = graph::output_graph(ctx, x, 8192, "qwen3_asr encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  for (ggml_tensor* t : {g.subsample_out, g.pos_add_out, g.block0_out, g.last_block_out, g.ln_post_out, g.proj_out})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Unlike the single-clip graph, it cannot trim the padding, since clips of different lengths share
// P rows; the mask given for each clip has to hide it. No intermediate outputs are kept.
QwenAsrBatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const audio_lm::Weights& w,
                                                       const audio_lm::HParams& hp, int32_t n_chunks_max,
                                                       int32_t n_batch, bool use_flash) {
  QwenAsrBatchedEncoderGraph g;
  if (n_batch <= 0 || n_chunks_max <= 0 || ctx == nullptr) {
    log_printf(kErr, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", n_chunks_max, n_batch);
    return g;
  }
  const int32_t chunk_len = 2 * hp.enc_n_window, A = conv_out_length(chunk_len), P = A * n_chunks_max;
  const int32_t D = hp.enc_d_model;
  g.n_batch = n_batch;
  g.n_chunks_max = n_chunks_max;
  g.per_chunk_aftercnn = A;
  g.padded_len = P;
  g.mel_in = encdec::input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, chunk_len, hp.enc_num_mel_bins, 1,
                                                 static_cast<int64_t>(n_batch) * n_chunks_max), "enc.mel_in");
  g.pos_emb = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, A), "enc.pos_emb.in");
  // One mask per clip; the dimension of size 1 broadcasts over the attention heads.
  g.attn_mask = encdec::input(ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, P, P, 1, n_batch),
                                 "enc.attn_mask.in");
  ggml_tensor* x = subsample(ctx, g.mel_in, w, A, true);
  if (x == nullptr) return g;
  // Folds each run of n_chunks_max chunks into one clip of P rows, so mel_in must hold a clip's
  // chunks next to each other.
  x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, x, g.pos_emb)), D, P, n_batch);
  for (const audio_lm::EncoderLayer& l : w.enc_layers)
    x = build_encoder_layer(ctx, x, g.attn_mask, l, D, hp.enc_n_heads, use_flash);
  x = head(ctx, x, w, nullptr);
  ggml_set_name(x, "enc.proj.out");
  g.output = x;
  g.graph = graph::output_graph(ctx, x, 8192, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
  return g;
}

}  // namespace transcribe::qwen3_asr
