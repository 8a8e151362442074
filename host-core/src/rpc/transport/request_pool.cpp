#include "rpc/transport/request_pool.hpp"

#include <system_error>

#include "core/base/thread_name.hpp"

namespace host::rpc {

bool RequestPool::submit(Job job) {
  std::unique_lock lk(mu_);
  if (!idle_.empty()) {
    // The worker idle last is the likeliest to be still warm.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lk.unlock();
    w->wake.release();
    return true;
  }
  // Admission already caps running requests at the pool's size, so a job never waits
  // behind another; a worker is started only when every one is busy.
  if (workers_.size() < max_workers_) {
    auto w = std::make_unique<Worker>();
    w->job = std::move(job);
    try {
      w->thread = std::thread([this, self = w.get()] {
        base::name_this_thread("yorl-host-rpc");
        work(*self);
      });
      workers_.push_back(std::move(w));
      return true;
    } catch (const std::system_error&) {
      if (workers_.empty()) return false;  // a busy worker takes the job when it is free
      job = std::move(w->job);
    }
  }
  jobs_.push_back(std::move(job));
  return true;
}

void RequestPool::work(Worker& self) {
  for (;;) {
    self.job();
    self.job = nullptr;  // what the job captured goes before the worker counts as idle
    std::unique_lock lk(mu_);
    if (!jobs_.empty()) {
      self.job = std::move(jobs_.front());
      jobs_.pop_front();
      continue;
    }
    if (closed_) return;
    idle_.push_back(&self);
    lk.unlock();
    self.wake.acquire();
    if (!self.job) return;  // woken by drain
  }
}

void RequestPool::drain() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    workers.swap(workers_);
    for (Worker* w : idle_) w->wake.release();
    idle_.clear();
  }
  for (auto& w : workers) w->thread.join();
}

}  // namespace host::rpc
