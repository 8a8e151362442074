// Weight tensors: shape and type checks, streaming payloads from the file
// into backend buffers, host copies of F32 tables, F16 -> F32 promotion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "ggml.h"

namespace transcribe::gguf {

// The tensor `name` of `ctx` when its type is allowed and its shape is
// expected_ne (dimensions past n_ne must be 1); NULL after a log line.
ggml_tensor* check_tensor(ggml_context* ctx, const char* name, const int32_t* allowed_types, size_t n_allowed,
                          const int64_t* expected_ne, size_t n_ne, const char* who);

// embedding: F32, BF16 or F16 tables read as they are.
enum class TensorKind { f32, f32_f16, matrix, embedding };

// Checks tensors by name, kind and shape through check_tensor; after the first failure it
// binds nothing more and `ok` stays false.
struct TensorBinder {
  ggml_context* ctx;
  const char* who;
  bool ok = true;

  ggml_tensor* get(const char* name, TensorKind kind, std::initializer_list<int64_t> shape);
  // `pattern` holds one %d for the layer index.
  ggml_tensor* layer(const char* pattern, int l, TensorKind kind, std::initializer_list<int64_t> shape);
};

// Fills every tensor of `weights` (already in a backend buffer) from the file.
transcribe_status load_tensor_data(const ModelFile& file, const gguf_context* gguf, ggml_context* weights,
                                   const char* who);

// Reads one F32 tensor into host memory: 1 absent, 2 not F32, 3 bad size, 4 I/O.
transcribe_status read_f32_tensor(const gguf_context* gguf, const ModelFile& file, const char* name,
                                  size_t expected_count, const char* who, std::vector<float>& out);

}  // namespace transcribe::gguf

namespace transcribe {

struct PromoteEntry {
  ggml_tensor** where;  // slot in the family's weight structure
  ggml_tensor* source;  // the F16 tensor it points to now
};

// The lines of one promotion, each a printf format: the family name first,
// then (for `done`) the count.
struct PromoteLines {
  const char* buffer_failed;
  const char* no_trait;
  const char* done;
};

// Replaces each source of type `from` with an F32 copy on `backend`, in a
// new context and buffer that the caller keeps with the model. 8 when they
// cannot be made; without a conversion the sources stay as they are.
transcribe_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<PromoteEntry>& entries,
                                 const PromoteLines& lines, const char* who, ContextPtr& out_ctx, BufferPtr& out_buffer);

// On a CPU primary, replaces each F16 source with an F32 copy in a new
// context and buffer that the caller keeps with the model.
transcribe_status promote_conv_pw_f16(const backend::BackendSelection& selection, const std::vector<PromoteEntry>& entries,
                                      const char* who, ContextPtr& out_ctx, BufferPtr& out_buffer);

}  // namespace transcribe
