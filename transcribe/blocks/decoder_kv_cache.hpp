// The key/value cache of the encoder-decoder decoder layer, in the layout of
// encdec_decoder.hpp: self rows and cross frames of every layer and sequence in
// one zeroed backend buffer.
#pragma once

#include <cstdint>

#include "blocks/encdec_decoder.hpp"
#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::encdec {

struct DecoderKvCache {
  ggml_tensor *k_self = nullptr, *v_self = nullptr, *k_cross = nullptr, *v_cross = nullptr;
  ContextPtr ctx;
  BufferPtr buffer;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_cross = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
  const char* who = "decoder";  // names the family in log lines
  // Padded copies of the self rows and cross frames (see KvView), in a buffer of their own.
  ggml_tensor *k_self_wide = nullptr, *v_self_wide = nullptr, *k_cross_wide = nullptr, *v_cross_wide = nullptr;
  ContextPtr wide_ctx;
  BufferPtr wide_buffer;
  int32_t wide_frames = 0;
  int32_t wide_hd = 0;
  int32_t heads = 0;

  // False, with a log line, for a type other than F32/F16 or when the buffer cannot be made.
  bool init(ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D, int32_t L, ggml_type type);
  bool init_batched(ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D, int32_t L, int32_t n_seq,
                    ggml_type type);
  // Adds padded copies of the self rows and cross frames of L layers of H
  // heads of width hd_pad to a one-sequence cache, so that a one-token step
  // pads only its own new row instead of every row and frame again; false,
  // with nothing added, when the memory cannot be had (attention then pads as
  // it reads).
  bool widen(ggml_backend_t backend, int32_t L, int32_t H, int32_t hd_pad);
  void reset();
  KvView view() const {
    return KvView{k_self,      v_self,       k_cross,      v_cross,     n_ctx,   n_cross, n_seq,
                  k_self_wide, v_self_wide,  k_cross_wide, v_cross_wide, wide_frames, wide_hd, heads};
  }
};

}  // namespace transcribe::encdec
