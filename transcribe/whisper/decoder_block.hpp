// One decoder block for every decoder graph. The graphs differ only in
// where attention finds its keys and values: projected from the input, in
// the single cache, or in the batched cache; each passes its own
// DecoderAttention, and the block does the rest.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {

class DecoderAttention {
public:
    virtual ~DecoderAttention() = default;
    // q, k, v [D, T]: the block's projections of its normed input. Keys and
    // values may be stored before they are read. Result [d_head, H, T].
    virtual ggml_tensor* self(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                              int32_t layer) const = 0;
    // q [D, T]: the cross-attention query. Result [d_head, H, T].
    virtual ggml_tensor* cross(ggml_context* ctx, ggml_tensor* q, const DecoderLayer& L, int32_t layer) const = 0;
};

// Pre-norm residual block: self-attention, cross-attention, feed-forward.
// Its parts are named "<prefix>.block.<layer>." followed by q, k, v,
// self_attn, cross_q, cross_attn, ffn, and its result "...out".
ggml_tensor* decoder_block(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, int32_t layer, int32_t D,
                           const DecoderAttention& attention, const char* prefix);

// Token embedding rows plus positional rows, [D, T].
ggml_tensor* embed_tokens(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* token_ids, ggml_tensor* pos_ids);

// Final norm, then the head tied to the token embedding: raw logits [V, T].
struct DecoderHead {
    ggml_tensor* normed = nullptr;
    ggml_tensor* logits = nullptr;
};
DecoderHead decoder_head(ggml_context* ctx, ggml_tensor* x, const WhisperWeights& w);

// Cross-attention of q [D, T_q] (projected) over the layer's cached cross
// keys and values; positions from T_enc on are left to the mask.
ggml_tensor* cached_cross_core(ggml_context* ctx, ggml_tensor* q, const KvCache& cache, ggml_tensor* cross_mask,
                               int32_t H, int32_t D, int32_t layer, int32_t T_enc, bool flash);

}  // namespace transcribe::whisper
