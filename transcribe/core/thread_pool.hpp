// A thread pool for a session's CPU backends, kept across graphs: a decoder
// runs hundreds of small graphs per window, and without one ggml sets a pool
// up for each of them.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::backend {

// Owns its pool and frees it as it goes: declare it before the backends that use it.
struct ThreadPool {
  ggml_threadpool_t pool = nullptr;
  void (*free_pool)(ggml_threadpool_t) = nullptr;

  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&& other) noexcept;
  ThreadPool& operator=(ThreadPool&& other) noexcept;
  ~ThreadPool();
};

// Gives every CPU backend among `backends` one pool of `n_threads` workers that
// sleep between graphs rather than spin. Nothing is made for n_threads < 2 or
// when no backend takes a pool; the backends then keep ggml's own behaviour.
ThreadPool attach_thread_pool(const std::vector<ggml_backend_t>& backends, int32_t n_threads);

// Gives a session's backends their pool once, as large as any graph of the
// session may ask for (`n`, or the default's cap when n < 1, within the usable
// cores), and sets the scheduler's count for `n` (set_sched_threads). The
// per-graph count of sched_compute stays within the pool.
void set_pooled_threads(ggml_backend_sched_t sched, const std::vector<ggml_backend_t>& backends, int32_t n,
                        ThreadPool& pool, int32_t& pool_size);

// Frees the pool; call it once the backends that used it are gone.
void release_thread_pool(ThreadPool& tp);

}  // namespace transcribe::backend
