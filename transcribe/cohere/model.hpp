// Cohere ASR: the shared FastConformer encoder-decoder driven by a fixed
// ten-piece prompt around the language; its keys, loader and runs.
#pragma once

#include <cstdint>
#include <string>

#include "blocks/conformer_encdec/model.hpp"
#include "core/model.hpp"
#include "transcribe.h"

namespace transcribe::cohere {

// The shared pipeline by the names Cohere's own code uses.
using conformer_encdec::build_frontend;
using conformer_encdec::check_frontend;
using conformer_encdec::check_prompt_fits;
using conformer_encdec::compute_max_audio_ms;
using conformer_encdec::decode;
using conformer_encdec::EncDecModel;
using conformer_encdec::EncDecSession;
using conformer_encdec::encode;
using conformer_encdec::encode_features;
using conformer_encdec::encoder_frames;
using conformer_encdec::ensure_sched;
using conformer_encdec::Family;
using conformer_encdec::fill_encoder_geometry;
using conformer_encdec::finish;
using conformer_encdec::FrontendParams;
using conformer_encdec::load_weights;
using conformer_encdec::promote_pointwise;
using conformer_encdec::read_frontend;
using conformer_encdec::run_batch_with;
using conformer_encdec::say;
using conformer_encdec::session_context;
using conformer_encdec::session_init_for;
using conformer_encdec::Wording;

struct CohereHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_pos_emb_max_len = 0;
  bool enc_use_bias = true;
  bool enc_xscaling = false;  // the subsampled input scaled by sqrt(d_model)
  int32_t dec_n_layers = 0, dec_hidden_size = 0, dec_n_heads = 0, dec_inner_size = 0, dec_max_seq_len = 0;
  std::string dec_activation;
  int32_t vocab_size = 0, decoder_start_token_id = 0, bos_token_id = -1, eos_token_id = -1;
  bool log_softmax = true, tied_weights = true;
  FrontendParams fe;
};

class CohereModel : public EncDecModel {
 public:
  CohereHParams hparams;
};

transcribe_status read_hparams(const gguf_context* ctx, CohereHParams& hp);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);
// Adds each block's query bias to its two position biases and drops it.
void fuse_q_bias(EncDecModel& m);

}  // namespace transcribe::cohere
