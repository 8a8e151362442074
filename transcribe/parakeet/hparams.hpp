// Parakeet's hyper-parameters: the FastConformer encoder's record and its own
// heads (TDT, RNN-T or CTC), the prompt and the speaker kernels, read and
// checked from a model's GGUF metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/fastconformer/hparams.hpp"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe::parakeet {

enum class HeadKind : int32_t { tdt = 0, rnnt = 1, ctc = 2 };

struct ParakeetHParams : fastconformer::HParams {
  HeadKind head_kind = HeadKind::tdt;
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
transcribe_status load_hparams(const gguf_context* ctx, ParakeetHParams& hp);

}  // namespace transcribe::parakeet
