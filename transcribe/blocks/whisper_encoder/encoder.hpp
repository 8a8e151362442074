// The Whisper encoder as a ggml graph, which Whisper and the audio-LM
// families built on its encoder run. The builder only adds nodes to the
// caller's no-allocation context; a refused build logs one line and leaves
// the record's graph null.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/whisper_encoder/types.hpp"
#include "ggml.h"

namespace transcribe::whisper_encoder {

struct EncoderGraph {
    ggml_tensor* input = nullptr;  // "enc.mel.in" F32 [M, n_frames]
    ggml_tensor* output = nullptr;  // "enc.final" [D, T_enc]
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* first_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* final_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};

void build_encoder_graph(EncoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int32_t n_mel_frames, bool flash, bool blas_products = false);

// x [D, T_q] attends to src (x itself when null); result [D, T_q].
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                  ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w,
                                  ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b, int32_t H, int32_t D,
                                  bool flash, bool blas = false);

}  // namespace transcribe::whisper_encoder
