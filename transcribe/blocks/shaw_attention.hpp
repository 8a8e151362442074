// Block-local self-attention with Shaw relative positions: the time axis is
// cut into blocks that attend only within themselves, and a learned
// embedding of each relative offset is added to the keys.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;   // may be null
  ggml_tensor* wq = nullptr;       // [d_model, heads·head_dim]
  ggml_tensor* wkv = nullptr;      // [d_model, 2·heads·head_dim]: keys, then values
  ggml_tensor* rel_emb = nullptr;  // [head_dim, offsets]
  ggml_tensor* wo = nullptr;       // [heads·head_dim, d_model]
  ggml_tensor* bo = nullptr;       // may be null
};

// x [d_model, T_enc, N]; zero_pad [d_model, T_pad − T_enc, N] (null when no
// padding is needed); rel_idx I32 [B·B]; mask F32 [B, B, n_blocks·N]. Gives
// [d_model, T_enc, N], or null after a log line.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* mask, const ShawAttnWeights& w, float eps, int32_t n_head,
                             int32_t head_dim, int32_t block, int32_t n_blocks, int32_t T_enc);

}  // namespace transcribe::granite_conformer
