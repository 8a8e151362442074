#include "core/base/fork_join.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

namespace host::base {
namespace {

// Shared with the helpers, which may start only after every item is done: such a helper finds
// nothing left to claim and ends without touching anything but this.
struct Batch {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* item = nullptr;  // called only for a claimed index
  std::atomic<std::size_t> next{1}, done{0};                // index 0 is the caller's
  std::mutex mutex;
  std::exception_ptr thrown;  // the first item that threw (an allocation), raised on the caller
};

void run_one(Batch& batch, std::size_t i) {
  try {
    (*batch.item)(i);
  } catch (...) {
    std::lock_guard lock(batch.mutex);
    if (!batch.thrown) batch.thrown = std::current_exception();
  }
  if (batch.done.fetch_add(1, std::memory_order_acq_rel) + 1 == batch.count) batch.done.notify_all();
}

void claim_items(Batch& batch) {
  for (std::size_t i; (i = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count;) run_one(batch, i);
}

// A helper's stack. The default (the stack limit, often 8 MiB) outgrows the C library's
// cache of freed stacks within a batch or two, and a stack mapped and unmapped afresh for each
// batch stalls every thread of the process on the address space while it goes.
constexpr std::size_t kHelperStack = 1 << 20;

void* helper_main(void* arg) {
  std::unique_ptr<std::shared_ptr<Batch>> batch(static_cast<std::shared_ptr<Batch>*>(arg));
  claim_items(**batch);
  return nullptr;
}

// Starts a detached thread that claims items of `batch`; false when none could start.
bool start_helper(const std::shared_ptr<Batch>& batch) {
  std::unique_ptr<std::shared_ptr<Batch>> held(new (std::nothrow) std::shared_ptr<Batch>(batch));
  pthread_attr_t attr;
  if (!held || pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kHelperStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, helper_main, held.get()) == 0;
  pthread_attr_destroy(&attr);
  if (started) held.release();  // the thread owns it now
  return started;
}

}  // namespace

unsigned threads_for(std::size_t work, std::size_t per_thread, unsigned max_threads) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = per_thread ? work / per_thread : 1;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::max(1u, std::min(max_threads, cores))));
}

void run_items(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& item) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->item = &item;
  const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), count) - 1;
  for (std::size_t k = 0; k < helpers; ++k)
    if (!start_helper(batch)) break;  // the caller does what is left
  run_one(*batch, 0);
  claim_items(*batch);
  for (std::size_t d; (d = batch->done.load(std::memory_order_acquire)) < count;) batch->done.wait(d);
  std::lock_guard lock(batch->mutex);
  if (batch->thrown) std::rethrow_exception(batch->thrown);
}

void run_parts(unsigned parts, const std::function<void(unsigned)>& part) {
  run_items(parts, parts, [&part](std::size_t k) { part(static_cast<unsigned>(k)); });
}

}  // namespace host::base
