#pragma once
// Owners of ggml's tensor contexts and backend buffers: ggml-cpp.h's unique_ptr
// for contexts, and one for buffers whose deleter goes through the teardown
// guard, so a backend that throws while freeing is logged and the teardown goes on.
//
// A buffer holds the data of a context's tensors; declare the buffer after its
// context, so the buffer goes first.

#include <memory>

#include "core/backend.hpp"
#include "ggml-cpp.h"

namespace transcribe {

struct GuardedBufferFree {
  void operator()(ggml_backend_buffer_t buffer) const { backend::free_buffer_guarded(buffer); }
};

using ContextPtr = ggml_context_ptr;
using BufferPtr = std::unique_ptr<ggml_backend_buffer, GuardedBufferFree>;

}  // namespace transcribe
