#pragma once
// The long-lived worker threads that run admitted requests. The serve loop hands a job
// over once; the worker that takes it runs it to its queued answer, so a request costs
// no thread start and no hand-back to the loop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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
  void work();

  const std::size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  std::ptrdiff_t idle_ = 0;  // idle workers less queued jobs
  bool closed_ = false;
};

}  // namespace host::rpc
