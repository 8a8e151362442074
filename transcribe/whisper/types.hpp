// Whisper's session-owned encoder output and key/value caches, and the
// binding of its weights; the network records are the encoder block's.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/whisper_encoder/types.hpp"
#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::whisper {

// The network records are the encoder block's.
using whisper_encoder::DecoderLayer;
using whisper_encoder::EncoderLayer;
using whisper_encoder::WhisperHParams;
using whisper_encoder::WhisperWeights;

// Persistent encoder output, kept between runs.
struct EncoderOutput {
    ggml_tensor* enc_out = nullptr;  // F32 [d_model, n_frames], "enc_out"
    ContextPtr ctx;
    BufferPtr buffer;
    int32_t d_model = 0;
    int32_t n_frames = 0;
};

struct KvCache {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    ContextPtr ctx;
    BufferPtr buffer;
    int32_t n_ctx = 0;
    int32_t n_seq = 1;
    int32_t n_past = 0;
    int32_t n_cross = 0;
    int32_t n_cross_cap = 0;
    bool cross_ready = false;
};

// Session buffers. The builders log and return false on failure; a cache is
// cleared on `threads` threads.
bool enc_out_init(EncoderOutput& eo, ggml_backend_t backend, int32_t d_model, int32_t n_frames);
void enc_out_free(EncoderOutput& eo);
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, int32_t type, int32_t threads = 1);
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, int32_t type, int32_t threads = 1);
void kv_cache_free(KvCache& kv);
// The cache's element type for a session's kv_type (1: F32, 2: F16, else F32
// only when the decoder's matrices are F32).
int32_t kv_cache_type(int32_t kv_type, const WhisperWeights& w);

// Checks every weight tensor of `ctx` against the hyper-parameters and binds it.
transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);

// The slots of the weights a decoder step reads that are to be laid out anew:
// its Q8_0 matrices.
std::vector<ggml_tensor**> step_weight_slots(WhisperWeights& w);

// Takes t, stored in grouped rows, as grouped where it is a Q8_0 weight of a
// product Whisper reads so: a decoder step's, or an encoder block's.
bool adopt_grouped_weight(WhisperWeights& w, ggml_tensor* t);

// Once their data is in: the Q8_0 weights a decoder step reads, in the grouped
// layout its products read fastest (kernels/q8_groups.hpp), several at once.
void group_step_weights(WhisperWeights& w);

}  // namespace transcribe::whisper
