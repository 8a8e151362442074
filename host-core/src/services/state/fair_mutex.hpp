#pragma once
// A mutex that grants the lock in the order it was asked for, and whose lock can be
// given up through a stop_token (a request whose budget ran out stops waiting).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

#include "core/base/thread_safety.hpp"

namespace host::state {

class CAPABILITY("mutex") FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits for the lock; false when `stop` was requested before it was granted.
  bool lock(std::stop_token stop = {}) TRY_ACQUIRE(true);
  // Takes the lock only when it is free and nobody waits for it; never waits.
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();

  // Waiters still queued (for tests).
  std::size_t waiting() const;
  // How often the lock was granted so far (for tests that count a request's lock takes).
  std::uint64_t grants() const;

 private:
  // One per waiting thread, on its stack: an unlock wakes only the waiter it hands the
  // lock to, not every waiter (32 requests behind the lock would otherwise all wake each time).
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;
  };

  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> queue_;  // oldest first
  std::uint64_t grants_ = 0;
};

}  // namespace host::state
