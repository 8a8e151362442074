// The MOSS hyper-parameters, as read from the stt.moss.* keys and the front end's (in MelKeys).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/mel_keys.hpp"

namespace transcribe::moss {

struct MossHParams : MelKeys {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, enc_num_mel_bins = 0,
          enc_max_source_positions = 0;
  std::string enc_activation;
  // read_hparams requires adaptor_input_dim to be enc_d_model * audio_merge_size, for example 1024
  // * 4 = 4096.
  int32_t adaptor_input_dim = 0, audio_merge_size = 0;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_activation;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t dec_max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = 0;
  // Kept between 1e-3 and 1e6 by read_hparams, since the time markers divide by it.
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  // digit_ids has exactly ten entries, indexed by digit value, and load refuses an id in these
  // lists that is outside the vocabulary.
  std::vector<int32_t> prompt_prefix, prompt_suffix, digit_ids;
  int32_t bos_id = -1, eos_id = -1, unused_id = -1, tokenizer_vocab = -1;
};

}  // namespace transcribe::moss
