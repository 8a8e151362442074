// The FastConformer encoder's hyper-parameter record, which Parakeet reads from
// its file and the diariser and the encoder-decoder families fill from theirs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "frontend/mel_keys.hpp"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe::fastconformer {

enum class AttContextStyle : int32_t { regular = 0, chunked_limited = 1, chunked_limited_with_rc = 2 };
enum class ConvNormType : int32_t { batch_norm = 0, layer_norm = 1 };

// The front end in MelKeys (no padding, centring or band norm read).
struct HParams : MelKeys {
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
};

void set_capability_defaults(transcribe_model& model);

// Frequency bins after the three stride-2 convolutions.
int32_t subsampled_bins(const HParams& hp);

// The front end a FastConformer model may ask for: positive sizes, a window
// within the FFT, a dither of at least 0, per-feature or no normalisation and a
// power-of-two FFT; `band_and_window` also checks the mel band and asks for a
// mel front end with a Hann window. 4 after a line naming `who`.
transcribe_status check_frontend(const MelKeys& fe, const char* who, bool band_and_window);

}  // namespace transcribe::fastconformer
