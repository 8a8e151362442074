// Canary-Qwen: the FastConformer encoder of the prompt-driven families, a
// projection to the width of a causal language model, and that model
// answering a fixed chat prompt with the transcript.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/conformer_encdec/model.hpp"
#include "core/ggml_owner.hpp"

namespace transcribe::canary_qwen {

struct CanaryQwenHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_pos_emb_max_len = 0;
  int32_t perception_output_dim = 0;
  int32_t audio_locator_id = -1;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0, dec_max_position_embeddings = 0, dec_vocab_size = 0;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  bool dec_tie_word_embeddings = true;
  int32_t tokenizer_vocab = 0, bos_id = -1, eos_id = -1;
  // No type, window or dither is read; the padding is required.
  MelKeys frontend;
};

class CanaryQwenModel : public conformer_encdec::EncDecModel {
 public:
  CanaryQwenHParams hparams;
  // The decoder in the shape the shared decoder graphs read.
  audio_lm::Weights lm;
  audio_lm::HParams lm_hp;
  ContextPtr linear_f32_ctx;
  BufferPtr linear_f32_buffer;
  causal_lm::PackedGateUp packed_gate_up;
  std::vector<int32_t> prompt_prefix;
  std::vector<int32_t> prompt_suffix;
  std::array<int32_t, 4> chat_ids{-1, -1, -1, -1};
};

struct CanaryQwenSession : conformer_encdec::EncDecSession {
  causal_lm::SessionCaches lm;  // beside the encoder-decoder's own `kv`
  std::vector<float> audio_embd;
};

transcribe_status read_hparams(const gguf_context* ctx, CanaryQwenHParams& hp);
uint64_t compute_max_audio_ms(const CanaryQwenHParams& hp);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

}  // namespace transcribe::canary_qwen
