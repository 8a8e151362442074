// The FastConformer encoder graph over a whole input (one
// utterance, a padded batch, or one window of a buffered stream).
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/fastconformer/hparams.hpp"
#include "blocks/fastconformer/weights.hpp"
#include "ggml.h"

namespace transcribe::fastconformer {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  ggml_tensor* conv_pad_mask_in = nullptr;
  ggml_tensor* attn_pad_mask_in = nullptr;
  ggml_tensor* valid_mask_in[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // ff1, attn, conv, ff2, out
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  int32_t mid_index = -1;
  int32_t last_index = -1;
  ggml_tensor* final_out = nullptr;
  std::vector<ggml_tensor*> layer_outs;
  ggml_cgraph* graph = nullptr;
};

// Left context, chunk and right context of a buffered window, and its valid
// encoder frames (negative: no convolution mask).
struct ChunkGeometry {
  int32_t left = 0, chunk = 0, right = 0, valid = -1;
};

// What a family adds to the encoder graph: terms over the pre-encoder's
// output [D, T, B] before the first block, and a head over the last block's
// output, whose result becomes the graph's output. Each returns its input
// when it adds nothing, null to refuse the build.
struct EncoderExtension {
  virtual ~EncoderExtension() = default;
  virtual ggml_tensor* after_pre_encode(ggml_context* ctx, ggml_tensor* x, int64_t batch) const = 0;
  virtual ggml_tensor* over_output(ggml_context* ctx, ggml_tensor* x, int64_t batch) const = 0;
};

// kv_type: 0 F32, 1 F16, 43 automatic (the session's setting mapped by kv_type_for).
// `extension` may be null.
void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                         int32_t n_mel_frames, int32_t kv_type, const char* device, const ChunkGeometry* geometry,
                         int32_t batch, bool batch_masks, const EncoderExtension* extension,
                         bool blas_products = false);

// A named graph input of up to four extents.
ggml_tensor* input(ggml_context* ctx, const char* name, ggml_type type, int64_t a, int64_t b = 1, int64_t c = 1,
                   int64_t d = 1);

int32_t kv_type_for(int32_t session_kv_type);

// The kernel and attention switches, from the device description and the environment.
struct EncoderSwitches {
  bool direct_pw = true, direct_dw = true, front_dw = true, causal = false, flash = true;
};
EncoderSwitches encoder_switches(const char* device, const HParams& hp);

// Whether the whole-input graph limits attention to chunks.
bool chunked_mode(const HParams& hp, const ChunkGeometry* geometry);

// Rows of d values for relative positions c - p, p = 0 .. L - 1.
void fill_positions(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t L, int32_t centre);

// [T, T] additive mask for chunks of right + 1 frames and left / (right + 1) chunks of history.
void fill_chunked_mask(std::vector<float>& mask, int32_t T, int32_t left, int32_t right);

}  // namespace transcribe::fastconformer
