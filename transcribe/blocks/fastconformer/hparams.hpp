// The FastConformer hyper-parameter record, read and checked from a model's GGUF
// metadata. Its encoder part also describes the Sortformer's encoder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frontend/mel_keys.hpp"
#include "gguf.h"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe::fastconformer {

enum class HeadKind : int32_t { tdt = 0, rnnt = 1, ctc = 2 };
enum class AttContextStyle : int32_t { regular = 0, chunked_limited = 1, chunked_limited_with_rc = 2 };
enum class ConvNormType : int32_t { batch_norm = 0, layer_norm = 1 };

// The front end in MelKeys (no padding, centring or band norm read).
struct HParams : MelKeys {
  HeadKind head_kind = HeadKind::tdt;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  AttContextStyle att_context_style = AttContextStyle::regular;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  ConvNormType conv_norm_type = ConvNormType::batch_norm;
  int32_t streaming_pre_encode_cache_size = 0;
  int32_t streaming_drop_extra_pre_encoded = 0;
  int32_t streaming_sampling_frames_first = 0;
  int32_t predictor_hidden = 0;
  int32_t predictor_n_layers = 0;
  int32_t predictor_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t tdt_max_symbols = 0;
  int32_t ctc_classes = 0;
  bool has_prompt = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
  bool has_spk_kernels = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

// 1 for a null reader; 4 after one error line for anything refused.
transcribe_status load_hparams(const gguf_context* ctx, HParams& hp);

// An optional INT32-array key: absent clears `out`; another type is 4.
transcribe_status read_i32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

void set_capability_defaults(transcribe_model& model);

// Frequency bins after the three stride-2 convolutions.
int32_t subsampled_bins(const HParams& hp);

}  // namespace transcribe::fastconformer
