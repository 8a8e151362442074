#pragma once
// A mutex that grants the lock in the order it was asked for, and whose lock can be
// given up through a stop_token (a request whose budget ran out stops waiting).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

namespace host::state {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits for the lock; false when `stop` was requested before it was granted.
  bool lock(std::stop_token stop = {});
  void unlock();

  // Waiters still queued (for tests).
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of waiters, oldest first
  std::uint64_t granted_ = UINT64_MAX;  // ticket the lock was handed to, not yet picked up
};

}  // namespace host::state
