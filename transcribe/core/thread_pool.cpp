/*
 * Looks up a CPU backend's thread pool functions by name at run time, makes one pool with them and
 * hands it to the backends that take one. ThreadPool keeps the pool beside the function that frees
 * it, and a move empties its source, so a pool is freed once. set_pooled_threads tries for a pool
 * only while pool_size is 0, but sets the scheduler's count on every call.
 */
#include "core/thread_pool.hpp"

#include <algorithm>

#include "core/backend.hpp"

namespace transcribe::backend {
namespace {

using NewPool = ggml_threadpool_t (*)(ggml_threadpool_params*);
using FreePool = void (*)(ggml_threadpool_t);
using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);

ggml_backend_reg_t reg_of(ggml_backend_t b) {
  ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
  return dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
}

}  // namespace

ThreadPool attach_thread_pool(const std::vector<ggml_backend_t>& backends, int32_t n_threads) {
  ThreadPool tp;
  if (n_threads < 2) return tp;
  for (ggml_backend_t b : backends) {
    ggml_backend_reg_t reg = reg_of(b);
    if (reg == nullptr) continue;
    // A registry without this function gives null, and its backend is passed over.
    auto set_pool = reinterpret_cast<SetPool>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
    if (set_pool == nullptr) continue;
    if (tp.pool == nullptr) {
      auto new_pool = reinterpret_cast<NewPool>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
      auto free_pool = reinterpret_cast<FreePool>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
      // Both must be found before a pool is made, since without free_pool it could not be
      // released.
      if (new_pool == nullptr || free_pool == nullptr) return tp;
      ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
      params.poll = 0;  // idle workers sleep between graphs rather than spin
      tp.pool = new_pool(&params);
      if (tp.pool == nullptr) return tp;
      tp.free_pool = free_pool;
    }
    set_pool(b, tp.pool);
  }
  return tp;
}

ThreadPool::ThreadPool(ThreadPool&& other) noexcept : pool(other.pool), free_pool(other.free_pool) {
  other.pool = nullptr;
  other.free_pool = nullptr;
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    release_thread_pool(*this);
    pool = other.pool;
    free_pool = other.free_pool;
    other.pool = nullptr;
    other.free_pool = nullptr;
  }
  return *this;
}

ThreadPool::~ThreadPool() { release_thread_pool(*this); }

void release_thread_pool(ThreadPool& tp) {
  if (tp.pool != nullptr && tp.free_pool != nullptr) tp.free_pool(tp.pool);
  tp.pool = nullptr;
  tp.free_pool = nullptr;
}

void set_pooled_threads(ggml_backend_sched_t sched, const std::vector<ggml_backend_t>& backends, int32_t n,
                        ThreadPool& pool, int32_t& pool_size) {
  // A nonzero pool_size marks the attempt as made even where it gave no pool, so it is not
  // repeated. With n = 8 and 4 usable cores it becomes 4.
  if (pool.pool == nullptr && pool_size == 0) {
    pool_size = n >= 1 ? std::min(n, usable_cores()) : usable_cores();
    pool = attach_thread_pool(backends, pool_size);
  }
  set_sched_threads(sched, n);
}

}  // namespace transcribe::backend
