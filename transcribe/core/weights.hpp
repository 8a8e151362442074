// Weight tensors: shape and type checks, payloads read from the file into
// backend buffers or used where a mapping of it holds them, host copies of F32
// tables, F16 -> F32 promotion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/mapped_file.hpp"
#include "core/model.hpp"
#include "core/tensor_claims.hpp"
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

// Places every tensor of `weights` (in no buffer yet) where its payload lies in `map`, the whole
// file, in one CPU buffer over the mapping that `out` gets; `map` must outlive it. The payloads are
// checked as load_tensor_data checks them (their failures give the same lines and status);
// TRANSCRIBE_STATUS_NOT_IMPLEMENTED, with nothing placed and no line, where the file's alignment
// does not suit the CPU backend.
transcribe_status map_tensor_data(const MappedFile& map, const gguf_context* gguf, ggml_context* weights,
                                  const char* who, BufferPtr& out);

// Reads one F32 tensor into host memory: 1 absent, 2 not F32, 3 bad size, 4 I/O.
transcribe_status read_f32_tensor(const gguf_context* gguf, const ModelFile& file, const char* name,
                                  size_t expected_count, const char* who, std::vector<float>& out);

}  // namespace transcribe::gguf

namespace transcribe {

// Writes the n = ggml_nelements(t) values of `t` as F32 to `out` (host memory); a tensor in host
// memory is read in place. False when its type has no conversion.
bool tensor_to_f32(const ggml_tensor* t, float* out);

// Row `row` (of ne[0] values) of a contiguous `t` as F32; false when its type has no conversion.
bool row_to_f32(const ggml_tensor* t, int64_t row, float* out);

// tensor_to_f32 for each pair, the work cut into runs of rows that a few threads take at once.
// False when any failed.
bool tensors_to_f32(const std::vector<std::pair<const ggml_tensor*, float*>>& pairs);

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

// Replaces the tensor of each slot with a copy of it in a new context and buffer on `backend`
// (large pages asked) that the caller keeps with the model, copied several at once. For weights
// that are rewritten in place after the load, which in a mapping of the file would be copied a
// small page at a time as they are written. 8 when they cannot be made.
// `fill`, when given, writes the copies (to[i] from from[i]) in place of the plain copy of the
// bytes, and says which it wrote; the rest are copied plainly.
using CopyFill = std::function<std::vector<bool>(const std::vector<const ggml_tensor*>& from,
                                                 const std::vector<ggml_tensor*>& to)>;
transcribe_status own_copies(ggml_backend_t backend, const std::vector<ggml_tensor**>& slots, ContextPtr& out_ctx,
                             BufferPtr& out_buffer, const CopyFill& fill = {});

// On a CPU primary, replaces each F16 source with an F32 copy in a new
// context and buffer that the caller keeps with the model.
transcribe_status promote_conv_pw_f16(const backend::BackendSelection& selection, const std::vector<PromoteEntry>& entries,
                                      const char* who, ContextPtr& out_ctx, BufferPtr& out_buffer);

}  // namespace transcribe
