#pragma once
// The long-lived worker threads that run admitted requests. The serve loop hands a job
// over once; the worker that takes it runs it to its queued answer, so a request costs
// no thread start and no hand-back to the loop.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace host::rpc {

class RequestPool {
 public:
  using Job = std::function<void()>;

  explicit RequestPool(std::size_t max_workers) : max_workers_(max_workers) {}
  ~RequestPool() { drain(); }
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues a job, starting a worker when none is idle and the pool is not full. False
  // only when no worker runs at all and none could be started: the job was not queued.
  bool submit(Job job);

  // Runs every queued job to its end, then stops and joins the workers.
  void drain();

 private:
  // An idle worker sleeps on its own wake and is handed its next job directly: a burst of
  // requests wakes each worker once, and a woken worker starts without taking the pool's
  // lock again.
  struct Worker {
    std::thread thread;
    std::binary_semaphore wake{0};
    Job job;  // handed over before the wake
  };
  void work(Worker& self);

  const std::size_t max_workers_;
  std::mutex mu_;
  std::deque<Job> jobs_;  // waiting for a busy worker to finish
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
  bool closed_ = false;
};

}  // namespace host::rpc
