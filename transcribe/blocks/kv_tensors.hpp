#pragma once
// The four 1-D key/value tensors of an encoder-decoder cache in one zeroed backend buffer.
#include <cstdint>

#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::blocks {

struct KvTensors {
  ContextPtr ctx;
  BufferPtr buffer;
  ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
};

// False, with nothing left allocated, when the context or the buffer cannot be made; the
// error line names `who` unless `quiet`.
bool make_kv_tensors(KvTensors& out, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                     const char* who, bool quiet);

}  // namespace transcribe::blocks
