#include "state/fair_mutex.hpp"

#include <algorithm>
#include <cassert>

namespace host::state {

bool FairMutex::lock(std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return true;
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  cv_.wait(lk, stop, [&] { return granted_ == ticket; });
  if (granted_ == ticket) {
    // Granted, possibly in the same instant as the stop: the lock is ours either way.
    granted_ = UINT64_MAX;
    return true;
  }
  auto it = std::find(queue_.begin(), queue_.end(), ticket);
  assert(it != queue_.end());
  queue_.erase(it);
  return false;
}

void FairMutex::unlock() {
  std::lock_guard lk(mu_);
  assert(held_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter so no newcomer can overtake it.
  granted_ = queue_.front();
  queue_.pop_front();
  cv_.notify_all();
}

std::size_t FairMutex::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace host::state
