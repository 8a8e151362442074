// The block-local conformer block of both Granite Speech families: feed-forward
// halves, Shaw relative block attention, a convolution module with folded
// batch norm and a closing norm; with the host tables its inputs need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::granite_conformer {

struct EncoderBlock {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr,
              *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *attn_q_w = nullptr, *attn_kv_w = nullptr,
              *attn_out_w = nullptr, *attn_out_b = nullptr, *rel_pos_emb = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr,
              *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr, *pw2_w = nullptr,
              *pw2_b = nullptr, *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr,
              *ff2_down_w = nullptr, *ff2_down_b = nullptr, *norm_post_w = nullptr, *norm_post_b = nullptr;
};

struct BlockShape {
  int32_t hidden = 0, n_heads = 0, head_dim = 0, conv_expansion = 0, conv_kernel = 0;
  int32_t block = 0, n_blocks = 0, T = 0;  // attention block length, blocks, frames
};

// The block's inputs to its four sub-layers' residual sums, when asked for.
struct BlockStages {
  ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
};

// x [hidden, T]; the attention inputs as shaw_block_attn takes them. Null
// after the attention's log line.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, const BlockShape& s,
                         ggml_tensor* zero_pad, ggml_tensor* dists, ggml_tensor* mask, BlockStages* stages);

// Multi-head attention of the queries q [heads·head_dim, Lq, B] over
// k and v [heads·head_dim, Lk, B] within each of the B groups; no mask.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                               int32_t head_dim);

// C × C relative distance rows: entry [i][j] = offset + i − j.
std::vector<int32_t> attention_distances(int32_t C, int32_t offset);
// C × C zeros; with 0 < k < C every row hides columns k … C − 1.
std::vector<float> last_block_mask(int32_t C, int32_t k);

// Band-major mel frames (n_mels rows of `stride` values) to rows of two
// consecutive frames; an odd last frame is dropped. 1 for fewer than two
// frames; 4 after "<who>: mel buffer stride ..." when the buffer is short.
transcribe_status stack_frame_pairs(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const char* who,
                                    std::vector<float>& out, int32_t& n_rows);

// The mel front end's frames of the audio, stacked in pairs as above; a
// missing or empty input is 1.
template <class MelFrontend>
transcribe_status stack_mel_pairs(const MelFrontend& fe, const float* pcm, int32_t n_samples, int32_t n_threads,
                                  const char* who, std::vector<float>& out, int32_t& n_rows) {
  if (pcm == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0, n_frames = 0;
  if (transcribe_status st = fe.compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_frames, n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  return stack_frame_pairs(mel, n_mels, n_frames, who, out, n_rows);
}

// Gives every block F32 scale and shift vectors of `channels` values, folded
// from its stored batch norm, in a new context and buffer on `backend` that
// the caller keeps with the model. 7 after a log line starting with `who`.
transcribe_status fuse_batch_norm(std::vector<EncoderBlock>& blocks, int64_t channels, ggml_backend_t backend,
                                  const char* who, ContextPtr& ctx, BufferPtr& buffer);

}  // namespace transcribe::granite_conformer
