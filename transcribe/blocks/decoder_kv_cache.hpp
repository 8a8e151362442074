// The key/value cache of the encoder-decoder decoder layer, in the layout of
// encdec_decoder.hpp: self rows and cross frames of every layer and sequence in
// one zeroed backend buffer.
#pragma once

#include <cstdint>

#include "blocks/encdec_decoder.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::moonshine {

struct DecoderKvCache {
  ggml_tensor *k_self = nullptr, *v_self = nullptr, *k_cross = nullptr, *v_cross = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_cross = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
  const char* who = "decoder";  // names the family in log lines

  // False, with a log line, for a type other than F32/F16 or when the buffer cannot be made.
  bool init(ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D, int32_t L, ggml_type type);
  bool init_batched(ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D, int32_t L, int32_t n_seq,
                    ggml_type type);
  void reset();
  KvView view() const { return KvView{k_self, v_self, k_cross, v_cross, n_ctx, n_cross, n_seq}; }
};

}  // namespace transcribe::moonshine
