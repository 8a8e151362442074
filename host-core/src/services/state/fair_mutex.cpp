#include "services/state/fair_mutex.hpp"

#include <algorithm>
#include <cassert>

namespace host::state {

bool FairMutex::lock(std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    ++grants_;
    return true;
  }
  Waiter me;
  queue_.push_back(&me);
  me.cv.wait(lk, stop, [&] { return me.granted; });
  // Granted, possibly in the same instant as the stop: the lock is ours either way.
  if (me.granted) {
    ++grants_;
    return true;
  }
  auto it = std::find(queue_.begin(), queue_.end(), &me);
  assert(it != queue_.end());
  queue_.erase(it);
  return false;
}

bool FairMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  ++grants_;
  return true;
}

void FairMutex::unlock() {
  std::lock_guard lk(mu_);
  assert(held_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter so no newcomer can overtake it. The waiter
  // needs mu_ to leave its wait, so it is still there while it is notified.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

std::size_t FairMutex::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::uint64_t FairMutex::grants() const {
  std::lock_guard lk(mu_);
  return grants_;
}

}  // namespace host::state
