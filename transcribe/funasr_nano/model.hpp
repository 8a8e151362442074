// FunASR-Nano: Kaldi-style filter banks with low-frame-rate stacking, a SANM
// encoder, an adaptor into the width of a causal language model, and that
// model answering a chat prompt with the transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "blocks/sanm.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/fbank.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::funasr_nano {

struct FunAsrNanoHParams {
  int32_t enc_n_blocks = 0, enc_tp_blocks = 0, enc_d_model = 0, enc_d_input = 0, enc_n_heads = 0, enc_d_ff = 0,
          enc_kernel_size = 0, enc_sanm_shift = 0;
  std::string enc_attention_type;
  bool enc_normalize_before = true;
  int32_t adaptor_n_blocks = 0, adaptor_encoder_dim = 0, adaptor_llm_dim = 0, adaptor_pre_ffn_dim = 0,
          adaptor_block_ffn_dim = 0, adaptor_n_heads = 0, adaptor_d_head = 0;
  float adaptor_layer_norm_eps = 0.0f;
  std::string adaptor_activation;
  int32_t adaptor_downsample_rate = 0;
  bool adaptor_use_low_frame_rate = true;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0, dec_vocab_size = 0, dec_max_position_embeddings = 0;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  bool dec_tie_word_embeddings = true;
  std::string dec_activation;
  int32_t bos_id = -1, eos_id = -1, unused_id = -1, tokenizer_vocab = 0;
  // The fbank front end's keys.
  MelKeys frontend;
};

// An adaptor block is laid out as a Qwen3-ASR encoder layer.
using FunAsrNanoAdaptorBlock = audio_lm::EncoderLayer;

struct FunAsrNanoWeights {
  sanm::EncoderWeights enc;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
  std::vector<FunAsrNanoAdaptorBlock> adaptor_blocks;
  // The decoder in the shape the shared decoder graphs read.
  audio_lm::Weights lm;
};

// Ids of "<|im_start|>", "<|im_end|>", the newline piece, "system", "user", "assistant".
using ChatIds = audio_lm::ChatIds;

class FunAsrNanoModel : public GraphModel {
 public:
  FunAsrNanoModel() { chat_ids.fill(-1); }
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  FunAsrNanoHParams hparams;
  audio_lm::HParams lm_hp;  // the decoder's fields, as the shared graphs read them
  FunAsrNanoWeights weights;
  causal_lm::PackedGateUp packed_gate_up;
  std::unique_ptr<Fbank> fbank;
  std::string chat_template;
  ChatIds chat_ids;
};

struct FunAsrNanoSession : GraphSession, causal_lm::SessionCaches {
  std::vector<float> features, positions, enc_out, adaptor_out;
  bool flash_enc = true;
  bool flash_dec = true;
};

void set_capability_defaults(transcribe_model& model);
uint64_t compute_max_audio_ms(const FunAsrNanoHParams& hp);
transcribe_status read_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// Graphs.
// The first, middle and last layer outputs of one stack of SANM layers; the
// middle is layer n / 2, and a layer kept once is not kept again.
struct SanmStackOutputs {
  ggml_tensor *first = nullptr, *mid = nullptr, *last = nullptr;
};
struct FunAsrNanoEncoderGraph {
  ggml_tensor *input = nullptr, *pe = nullptr, *output = nullptr;
  // Kept for dumps.
  ggml_tensor *embed_out = nullptr, *encoders0_out = nullptr, *after_norm_out = nullptr;
  SanmStackOutputs encoders, tp_encoders;
  ggml_cgraph* graph = nullptr;
};
struct FunAsrNanoAdaptorGraph {
  ggml_tensor *input = nullptr, *output = nullptr;
  ggml_tensor *linear1_out = nullptr, *linear2_out = nullptr, *block0_out = nullptr;  // kept for dumps
  ggml_cgraph* graph = nullptr;
};
FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int32_t n_lfr_frames);
FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int32_t T_in);
int32_t audio_token_count(int32_t n, bool low_frame_rate);

// The prompt.
transcribe_status encode_chat_text(const Tokenizer& tok, const ChatIds& chat, const std::string& text,
                                   std::vector<int32_t>& out);
transcribe_status build_prompt(const Tokenizer& tok, const ChatIds& chat, const char* language, bool itn,
                               int32_t n_audio, std::vector<int32_t>& out, int32_t& audio_offset);

}  // namespace transcribe::funasr_nano
