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

// Threads for a graph computed now on `sched` by a session that keeps a pool:
// the pool is made once, as large as the session's count `n` (or the default
// for a model with `weight_bytes` of weights) and the usable cores allow, and
// the unused workers sleep. The count itself is chosen again each time, since
// the cores other work leaves free change while a long run goes on, and never
// exceeds the pool.
void set_pooled_threads(ggml_backend_sched_t sched, const std::vector<ggml_backend_t>& backends, int32_t n,
                        uint64_t weight_bytes, ThreadPool& pool, int32_t& pool_size);

// Frees the pool; call it once the backends that used it are gone.
void release_thread_pool(ThreadPool& tp);

}  // namespace transcribe::backend
