/*
 * Builds the ggml graph of one conformer block and prepares the host-side data around it.
 * build_block chains feed-forward, block attention, convolution and feed-forward, each working on
 * the previous sum, and ends in a layer norm. Its convolution module reads bn_scale and bn_shift,
 * so fuse_batch_norm must have run on the loaded weights first. The distance table, the mask and
 * the stacked mel rows are plain vectors that the caller copies into input tensors.
 */
#include "blocks/granite_block.hpp"

#include <algorithm>
#include <cmath>

#include "blocks/conformer.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "blocks/shaw_attention.hpp"
#include "core/log.hpp"

namespace transcribe::granite_conformer {

namespace {

// ggml_norm works along ne[0], so each frame is normalised on its own. b may be null, w may not.
ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, const BlockShape& s) {
  const int64_t H = s.hidden, Cc = static_cast<int64_t>(s.hidden) * s.conv_expansion, T = x->ne[1];
  ggml_tensor* h = ln(ctx, x, b.norm_conv_w, b.norm_conv_b);
  // A convolution over one frame is a matrix product per frame, so the kernel is reshaped to a
  // matrix. H = 1024 with an expansion of 2 maps 1024 values to 4096.
  ggml_tensor* p = encdec::linear(ctx, ggml_reshape_2d(ctx, b.pw1_w, H, 2 * Cc), b.pw1_b, h);  // [2Cc, T]
  ggml_tensor* value = ggml_view_2d(ctx, p, Cc, T, p->nb[1], 0);
  // Gated linear unit: the sigmoid of each row's second half scales the first. Each view skips the
  // other half of the row and so is not contiguous, which is why both are packed with ggml_cont.
  ggml_tensor* gate = ggml_view_2d(ctx, p, Cc, T, p->nb[1], static_cast<size_t>(Cc) * ggml_element_size(p));
  ggml_tensor* g = ggml_mul(ctx, ggml_cont(ctx, value), ggml_sigmoid(ctx, ggml_cont(ctx, gate)));
  ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, g));  // [T, Cc]
  // K/2 frames of padding before and K-1-K/2 after keep T frames for an even kernel too.
  const int32_t K = s.conv_kernel;
  t = ggml_reshape_3d(ctx, t, T, Cc, 1);
  // The convolution pads both ends alike, which suits only odd kernels: K = 15 gets 7 and 7. For K
  // = 4 this pads 2 and 1 beforehand, and T + 3 - 3 gives T again.
  if (K % 2 == 0) t = ggml_pad_ext(ctx, t, K / 2, K / 2 - 1, 0, 0, 0, 0, 0, 0);
  t = graph::depthwise_conv1d(ctx, b.dw_w, t, 1, K % 2 == 0 ? 0 : K / 2, 1);
  t = ggml_silu(ctx, graph::apply_batch_norm(ctx, t, b.bn_scale, b.bn_shift));
  ggml_tensor* u = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, t, T, Cc)));  // [Cc, T]
  return encdec::linear(ctx, ggml_reshape_2d(ctx, b.pw2_w, Cc, H), b.pw2_b, u);
}

}  // namespace

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, const BlockShape& s,
                         ggml_tensor* zero_pad, ggml_tensor* dists, ggml_tensor* mask, BlockStages* stages) {
  ggml_tensor* x1 = conformer::build_feed_forward(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b,
                                                  b.ff1_down_w, b.ff1_down_b);
  const ShawAttnWeights aw{b.norm_attn_w, b.norm_attn_b, b.attn_q_w, b.attn_kv_w,
                                    b.rel_pos_emb, b.attn_out_w, b.attn_out_b};
  // The attention wants a batch dimension, here 1, and returns its result without the residual,
  // which is added below.
  ggml_tensor* a = shaw_block_attn(ctx, ggml_reshape_3d(ctx, x1, s.hidden, s.T, 1), zero_pad, dists, mask, aw, 1e-5f,
                                   s.n_heads, s.head_dim, s.block, s.n_blocks, s.T);
  if (a == nullptr) return nullptr;
  ggml_tensor* x2 = ggml_add(ctx, x1, ggml_reshape_2d(ctx, a, s.hidden, s.T));
  ggml_tensor* x3 = ggml_add(ctx, x2, conv_module(ctx, x2, b, s));
  ggml_tensor* x4 = conformer::build_feed_forward(ctx, x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b,
                                                  b.ff2_down_w, b.ff2_down_b);
  // The stages are the running sums before the closing norm; they are not written when the
  // attention failed.
  if (stages != nullptr) *stages = BlockStages{x1, x2, x3, x4};
  return ln(ctx, x4, b.norm_post_w, b.norm_post_b);
}

// k and v must have the same length Lk, and all three inputs the same B.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                               int32_t head_dim) {
  const int64_t Lq = q->ne[1], Lk = k->ne[1], B = q->ne[2];
  auto heads = [&](ggml_tensor* t, int64_t L) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), head_dim, n_heads, L, B), 0, 2, 1, 3));
  };
  ggml_tensor* qh = heads(q, Lq);
  ggml_tensor* kh = heads(k, Lk);
  ggml_tensor* vh = heads(v, Lk);
  ggml_tensor* s = ggml_mul_mat(ctx, kh, qh);  // [Lk, Lq, heads, B]
  // The softmax runs over ne[0], the keys, so each query's weights sum to one. Scaling by 1 /
  // sqrt(head_dim), 0.125 for 64, keeps the scores from growing with the head size.
  s = ggml_soft_max(ctx, ggml_scale(ctx, s, 1.0f / std::sqrt(static_cast<float>(head_dim))));
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [Lk, head_dim, heads, B]
  ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
  return ggml_reshape_3d(ctx, out, static_cast<int64_t>(n_heads) * head_dim, Lq, B);
}

// C = 3 with offset 2 gives the rows 2 1 0, 3 2 1 and 4 3 2; an offset of at least C - 1 keeps
// every entry usable as a table index. A negative C gives an empty table.
std::vector<int32_t> attention_distances(int32_t C, int32_t offset) {
  std::vector<int32_t> d(static_cast<size_t>(std::max(C, 0)) * static_cast<size_t>(std::max(C, 0)));
  for (int32_t i = 0; i < C; ++i)
    for (int32_t j = 0; j < C; ++j) d[static_cast<size_t>(i * C + j)] = offset + i - j;
  return d;
}

std::vector<float> last_block_mask(int32_t C, int32_t k) {
  std::vector<float> m(static_cast<size_t>(std::max(C, 0)) * static_cast<size_t>(std::max(C, 0)), 0.0f);
  // k counts the leading columns left visible: C = 4 and k = 3 hide column 3. For k = 0 nothing is
  // hidden, since a row of only -infinity would turn into NaN in a softmax.
  if (k <= 0 || k >= C) return m;
  for (int32_t r = 0; r < C; ++r)
    for (int32_t c = k; c < C; ++c) m[static_cast<size_t>(r * C + c)] = -INFINITY;
  return m;
}

transcribe_status stack_frame_pairs(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const char* who,
                                    std::vector<float>& out, int32_t& n_rows) {
  if (n_mels < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Rounded down before the stride check, so 101 frames need only 100 columns in the buffer and
  // give 50 rows.
  n_frames -= n_frames % 2;
  if (n_frames < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The stride comes from the buffer's size, as a band's row may be longer than n_frames; the copy
  // below must step by S, not by n_frames.
  const auto S = static_cast<int32_t>(mel.size() / static_cast<size_t>(n_mels));
  if (S < n_frames) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", who, S, n_frames);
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

transcribe_status fuse_batch_norm(std::vector<EncoderBlock>& blocks, int64_t channels, ggml_backend_t backend,
                                  const char* who, ContextPtr& ctx, BufferPtr& buffer) {
  if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
  const auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
  // Room for two tensor headers per block; with no_alloc set the data lives in the backend buffer.
  // All tensors must exist before that buffer is allocated, as it is sized from the context.
  ggml_init_params p{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
  ctx.reset(ggml_init(p));
  if (ctx == nullptr) {
    log_printf(kErr, "%s: BatchNorm-fusion context allocation failed — out of memory.", who);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  for (auto& b : blocks) {
    b.bn_scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, channels);
    b.bn_shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, channels);
  }
  buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  if (buffer == nullptr) {
    log_printf(kErr, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", who);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  std::vector<float> w(static_cast<size_t>(channels)), bias(w.size()), mean(w.size()), var(w.size()),
      scale(w.size()), shift(w.size());
  const size_t bytes = w.size() * sizeof(float);
  for (auto& b : blocks) {
    ggml_backend_tensor_get(b.bn_w, w.data(), 0, bytes);
    ggml_backend_tensor_get(b.bn_b, bias.data(), 0, bytes);
    ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(b.bn_var, var.data(), 0, bytes);
    for (size_t c = 0; c < w.size(); ++c) {
      // (x - mean) / sqrt(var + eps) * w + bias is rewritten as x * scale + shift. With w = 2,
      // bias = 1, mean = 3 and var = 4, scale is about 1 and shift about -2, so x = 5 gives 3 both
      // ways. The epsilon keeps a zero variance finite.
      scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
      shift[c] = bias[c] - mean[c] * scale[c];
    }
    ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, bytes);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite_conformer
