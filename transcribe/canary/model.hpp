// Canary: Cohere ASR's encoder-decoder with its own tables, special tokens,
// language table and two prompt layouts; it also translates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/conformer_encdec/model.hpp"

namespace transcribe::canary {

struct CanaryHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_pos_emb_max_len = 0;
  bool enc_use_bias = false;
  bool enc_xscaling = false;  // the subsampled input scaled by sqrt(d_model)
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_d_ff = 0, dec_max_position = 0, dec_vocab_size = 0;
  std::string dec_activation;
  bool dec_pre_ln = true, dec_learn_positional_encodings = false, encoder_decoder_proj = false, single_sp = false;
  int32_t eos_id = -1;
  std::string prompt_format;
  int32_t startoftranscript_id = -1, startofcontext_id = -1, endoftext_id = -1, pad_id = -1, nospeech_id = -1;
  int32_t pnc_id = -1, nopnc_id = -1, itn_id = -1, noitn_id = -1, timestamp_id = -1, notimestamp_id = -1;
  int32_t diarize_id = -1, nodiarize_id = -1, spkchange_id = -1, audioseparator_id = -1, transcribe_id = -1,
          translate_id = -1;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_ids;
  std::vector<std::string> translation_pairs;
  conformer_encdec::FrontendParams fe;
};

class CanaryModel : public conformer_encdec::EncDecModel {
 public:
  CanaryHParams hparams;
};

transcribe_status read_hparams(const gguf_context* ctx, CanaryHParams& hp);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// Prompts.
int32_t language_token_id(const CanaryHParams& hp, const char* code);
bool translation_pair_advertised(const CanaryHParams& hp, const char* source, const char* target);
void build_prompt_canary(std::vector<int32_t>& out, const CanaryHParams& hp, int32_t source, int32_t target,
                         const std::string& task, bool pnc);
void build_prompt_canary2(std::vector<int32_t>& out, const CanaryModel& m, int32_t source, int32_t target, bool pnc);
// The prompt a run's parameters ask for: 10 for a language or pair the model
// lacks, 1 for a prompt that cannot be built; lines only when `log`.
transcribe_status build_prompt(const CanaryModel& m, const transcribe_run_params* params, bool log,
                               std::vector<int32_t>& out);

}  // namespace transcribe::canary
