// A pool of compute threads for a session's CPU backends. Without one, ggml
// starts and joins its worker threads for every graph, and a decoder runs
// hundreds of small graphs per window.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::backend {

struct ThreadPool {
  ggml_threadpool_t pool = nullptr;
  void (*free_pool)(ggml_threadpool_t) = nullptr;
};

// Gives every CPU backend among `backends` one pool of `n_threads` workers that
// sleep between graphs rather than spin. Nothing is made for n_threads < 2 or
// when no backend takes a pool; the backends then keep ggml's own behaviour.
ThreadPool attach_thread_pool(const std::vector<ggml_backend_t>& backends, int32_t n_threads);

// Frees the pool; call it once the backends that used it are gone.
void release_thread_pool(ThreadPool& tp);

}  // namespace transcribe::backend
