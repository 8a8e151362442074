#include "rpc/transport/request_pool.hpp"

#include <pthread.h>

#include <system_error>

namespace host::rpc {

bool RequestPool::submit(Job job) {
  std::unique_lock lk(mu_);
  // Admission already caps running requests at the pool's size, so a job never waits
  // behind another; a worker is started only when every one is busy.
  if (idle_ == 0 && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
      ::pthread_setname_np(workers_.back().native_handle(), "yorl-host-rpc");
      ++idle_;
    } catch (const std::system_error&) {
      if (workers_.empty()) return false;  // a busy worker takes the job when it is free
    }
  }
  jobs_.push_back(std::move(job));
  --idle_;
  lk.unlock();
  cv_.notify_one();
  return true;
}

void RequestPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what the job captured goes before the worker counts as idle
    lk.lock();
    ++idle_;
  }
}

void RequestPool::drain() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) w.join();
}

}  // namespace host::rpc
