/*
 * Runs an indexed loop on several threads that draw indices from one shared atomic counter, so a
 * slow index holds up only its own thread.
 */
#include "core/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/backend.hpp"

namespace transcribe {

void parallel_for(size_t n, const std::function<void(size_t)>& f) {
  const size_t threads = std::min<size_t>({n, 8, static_cast<size_t>(usable_cores())});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) f(i);
  };
  // Declared last, so its destructor joins the threads before the counter they use goes away.
  std::vector<std::jthread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
}

}  // namespace transcribe
