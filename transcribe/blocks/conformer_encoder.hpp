// A whole FastConformer encoder over one utterance: the subsampling front,
// the blocks over one relative-position table, and an optional projection
// to the decoder's width. Encoder-decoder families name a few stage outputs
// for dumps; which ones, and how, is theirs to say.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/conformer.hpp"
#include "ggml.h"

namespace transcribe::conformer {

struct EncoderWeights {
  PreEncodeWeights pre;
  std::vector<LayerWeights> blocks;
  ggml_tensor* proj_w = nullptr;  // [d_model, width out], or null: no projection
  ggml_tensor* proj_b = nullptr;
};

struct EncoderOptions {
  const char* who = "";  // message prefix: "<who> encoder: ..."
  int32_t num_mels = 0;
  int32_t subsampling_factor = 0;
  int32_t n_heads = 1;
  int32_t conv_kernel = 1;
  int32_t flash_kv_type = kFlashKvAuto;
  bool use_flash = true;
  uint8_t flags[4] = {0, 0, 0, 0};  // direct pointwise, direct depthwise, front depthwise, causal
  bool blas_products = false;       // the blocks' products through blas_linear where their weights fit
  bool xscaling = false;            // the subsampled input scaled by sqrt(d_model) before the blocks
  int32_t mid_index = -1;           // the block named as the middle one (from 1)
  const char* native_name = "";     // the state entering the projection
  const char* out_name = "";        // the projected state (the native one without projection)
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;      // F32 [n_mel_frames, num_mels]
  ggml_tensor* pos_emb_in = nullptr;  // F32 [d_model, 2T - 1]; null without blocks
  ggml_tensor* out = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* native = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Builds into a no-allocation context; members stay null where it stopped
// (after a log line). Only subsampling by 8 over 128 mel bins is built.
EncoderGraph build_encoder(ggml_context* ctx, const EncoderWeights& w, int32_t n_mel_frames, const EncoderOptions& o);

}  // namespace transcribe::conformer
