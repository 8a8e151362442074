// The records of the audio-LM families, first written for Qwen3-ASR: an audio
// encoder whose rows stand in for audio placeholders of a chat prompt, and a
// causal language model that answers with the transcript. Families built like
// it keep their decoder in these records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::blocks {
struct Binder;
}  // namespace transcribe::blocks

namespace transcribe::audio_lm {

struct HParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0, enc_output_dim = 0, enc_max_source_positions = 0, enc_n_window = 0;
  int32_t enc_n_window_infer = 0, enc_conv_chunksize = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_rope_mrope_section_t = 0, dec_rope_mrope_section_h = 0, dec_rope_mrope_section_w = 0;
  bool dec_rope_mrope_interleaved = true;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
  int32_t bos_id = -1, eos_id = -1, unused_id = -1;
  int32_t tokenizer_vocab = 0;
  MelKeys frontend;
  // Scalings of decoders built like this one (Qwen3-ASR's own are neutral).
  float dec_embedding_multiplier = 1.0f, dec_logits_multiplier = 1.0f, dec_attention_multiplier = 0.0f,
        dec_residual_multiplier = 1.0f;
};

struct EncoderLayer {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr,
              *norm_ffn_w = nullptr, *norm_ffn_b = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr,
              *fc2_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr,
              *q_norm = nullptr, *k_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr,
              *ffn_gate_up = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr,
              *conv2_b = nullptr, *conv_out_w = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr, *proj1_w = nullptr, *proj1_b = nullptr,
              *proj2_w = nullptr, *proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // untied head of decoders built like this one; null: the embedding
};

// Ids of "<|im_start|>", "<|im_end|>", the newline piece, "system", "user", "assistant".
enum ChatPiece { kImStart, kImEnd, kNewline, kSystem, kUser, kAssistant };
using ChatIds = std::array<int32_t, 6>;
inline constexpr const char* kChatPieces[] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user", "assistant"};

// The capability defaults of these families: 16 kHz, no timestamps, no translation.
void set_capability_defaults(transcribe_model& model);

// The token table "dec.token_embd.weight": H wide, V rows, of a type both the
// row lookup and the head read; else null and b.ok false.
ggml_tensor* bind_token_embd(blocks::Binder& b, int64_t H, int64_t V);

// Binds one pre-norm encoder layer under `p` ("enc.blocks.3."): both norms,
// biased D-wide attention and the F-wide feed-forward.
void bind_encoder_layer(blocks::Binder& b, const std::string& p, int64_t D, int64_t F, EncoderLayer& L);

// Binds one decoder layer under `p` ("dec.blocks.3."): both norms, attention
// with Q-wide queries and KV-wide keys and values, hd-wide query and key norms
// when hd > 0, and the I-wide gated feed-forward.
void bind_decoder_layer(blocks::Binder& b, const std::string& p, int64_t H, int64_t Q, int64_t KV, int64_t I,
                        int64_t hd, DecoderLayer& L);
// Every one of `out`'s layers under `names` numbered ("dec.blocks.%d."): a
// layer whose gate and up weights differ in type fails the binding, as the
// fused feed-forward reads both with one kernel. `mismatch` is the family's
// line for it, a printf format of the layer, the gate's type and the up's
// (a family's line may leave the types out).
void bind_decoder_layers(blocks::Binder& b, const char* names, int64_t H, int64_t Q, int64_t KV, int64_t I, int64_t hd,
                         const char* mismatch, std::vector<DecoderLayer>& out);

// The decoder's view of the hyper-parameters and of one layer.
causal_lm::Hparams lm_hparams(const HParams& hp);
causal_lm::LayerWeights lm_layer(const DecoderLayer& l);

}  // namespace transcribe::audio_lm
