#include "services/config_sync/domains_capture/item_parts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace host::config_sync::domains_capture {
namespace {

// Shared with the helpers, which may start only after every item is built: such a helper finds
// nothing left to claim and ends without touching anything but this.
struct Batch {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* build = nullptr;  // called only for a claimed item
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex mutex;
  std::exception_ptr thrown;  // the first item that threw (an allocation), raised on the caller
};

void claim_items(Batch& batch) {
  for (std::size_t i; (i = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count;) {
    try {
      (*batch.build)(i);
    } catch (...) {
      std::lock_guard lock(batch.mutex);
      if (!batch.thrown) batch.thrown = std::current_exception();
    }
    if (batch.done.fetch_add(1, std::memory_order_acq_rel) + 1 == batch.count) batch.done.notify_all();
  }
}

}  // namespace

unsigned threads_for(std::size_t work, std::size_t per_thread, unsigned max_threads) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = per_thread ? work / per_thread : 1;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::min(max_threads, cores)));
}

void build_items(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& build) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->build = &build;
  // On a busy machine a helper may get a core late: the caller never waits for one to start,
  // only for the items helpers have claimed.
  const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), count) - 1;
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      std::thread([batch] { claim_items(*batch); }).detach();
    } catch (const std::system_error&) {
      break;  // the caller builds what is left
    }
  }
  claim_items(*batch);
  for (std::size_t d; (d = batch->done.load(std::memory_order_acquire)) < count;) batch->done.wait(d);
  std::lock_guard lock(batch->mutex);
  if (batch->thrown) std::rethrow_exception(batch->thrown);
}

}  // namespace host::config_sync::domains_capture
