#pragma once
// Owners of ggml's resources: ggml-cpp.h's unique_ptr for tensor contexts;
// owners whose deleters go through the teardown guard for backend buffers and
// schedulers (and backends: BackendPtr, in core/backend.hpp), so a backend that throws while freeing is logged and
// the teardown goes on; and one for a compute context with the memory it lives in.
//
// A buffer holds the data of a context's tensors; declare the buffer after its
// context, so the buffer goes first. A scheduler and a backend's buffers use the
// backend: declare them after it.

#include <cstdlib>
#include <memory>

#include "core/backend.hpp"
#include "ggml-cpp.h"

namespace transcribe {

struct GuardedBufferFree {
  void operator()(ggml_backend_buffer_t buffer) const { backend::free_buffer_guarded(buffer); }
};

struct GuardedSchedFree {
  void operator()(ggml_backend_sched_t sched) const { backend::free_sched_guarded(sched); }
};

using ContextPtr = ggml_context_ptr;
using BufferPtr = std::unique_ptr<ggml_backend_buffer, GuardedBufferFree>;

// A scheduler, passed as it is to the ggml calls that take one.
class SchedPtr : public std::unique_ptr<ggml_backend_sched, GuardedSchedFree> {
 public:
  using unique_ptr::unique_ptr;
  operator ggml_backend_sched_t() const { return get(); }
};

// A context over memory of its own (core/context.hpp's new_context makes one):
// the context goes first, then its memory. Passed as it is to the graph builders.
class ComputeContext {
 public:
  ComputeContext() = default;
  ComputeContext(ggml_context* ctx, void* memory) : memory_(memory), ctx_(ctx) {}
  ComputeContext(ComputeContext&&) noexcept = default;
  ComputeContext& operator=(ComputeContext&& other) noexcept {
    if (this != &other) {
      ctx_.reset();
      memory_ = std::move(other.memory_);
      ctx_ = std::move(other.ctx_);
    }
    return *this;
  }

  ggml_context* get() const { return ctx_.get(); }
  operator ggml_context*() const { return ctx_.get(); }
  void reset() { *this = ComputeContext{}; }

 private:
  struct MemoryFree {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, MemoryFree> memory_;
  ContextPtr ctx_;
};

}  // namespace transcribe
