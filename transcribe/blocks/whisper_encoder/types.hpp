// The Whisper network's hyper-parameters and weight handles, which the
// encoder graph reads; the audio-LM families built on that encoder keep their
// encoder's part in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/mel_keys.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::whisper_encoder {

// The front end in MelKeys; f_max defaults to 8000 Hz.
struct WhisperHParams : MelKeys {
    // f_max belongs to the base, so its default can only be replaced in the constructor body,
    // after the base has set its own.
    WhisperHParams() { f_max = 8000.0f; }

    int32_t enc_n_layers = 0;
    // Width of the encoder stream. It must be a multiple of enc_n_heads, since each head takes D /
    // H values: 1280 over 20 heads gives 64.
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    // First dimension of the graph's mel input, and so also the channel count conv0's kernel must
    // accept.
    int32_t enc_num_mel_bins = 0;
    // Limit on encoder steps, counted after the stride-2 convolution: 1500 positions admit 3000
    // mel frames.
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_target_positions = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    // The token ids start at -1, which is no row of a vocabulary, so an id that was not read
    // cannot pass for token 0.
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

// Weights of one pre-norm block: attention with its norm, then the feed-forward part with its own.
// There is no bias for the keys, and the attention passes null in its place.
struct EncoderLayer {
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* ffn_norm_w = nullptr;
    ggml_tensor* ffn_norm_b = nullptr;
    // fc1 is applied before the GELU and fc2 after it; fc2 must return to the encoder width
    // because its result is added to the stream.
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// As in the encoder layer, but with a second attention set, cross, that has its own norm. Neither
// set of keys has a bias.
struct DecoderLayer {
    ggml_tensor* self_norm_w = nullptr;
    ggml_tensor* self_norm_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* self_out_b = nullptr;
    ggml_tensor* cross_norm_w = nullptr;
    ggml_tensor* cross_norm_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* cross_out_b = nullptr;
    ggml_tensor* ffn_norm_w = nullptr;
    ggml_tensor* ffn_norm_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// Non-owning handles; the tensors live in the model's weight context.
struct WhisperWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    // Numbered from 0, while the graph's names count from 1: conv0 produces "enc.conv1.out" with
    // stride 1, and conv1 produces "enc.conv2.out" with stride 2.
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    // One column of encoder width per position; the graph adds the first T_enc of them to the
    // convolution output.
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    ggml_tensor* enc_final_norm_b = nullptr;
    // Its size decides how many blocks the encoder graph gets.
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_pos_emb = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* dec_final_norm_b = nullptr;
    std::vector<DecoderLayer> dec_layers;
};

}  // namespace transcribe::whisper_encoder
