#include "tools/search/ordered_search.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace host::tools {
namespace {

constexpr std::size_t kMaxWorkers = 12;  // as many as rg starts at most
// Files are handed out in batches, so that threads meet once per batch, not once per file.
constexpr std::size_t kBatch = 32;
// Batches searched ahead of the one taken, whatever the number of workers.
constexpr std::size_t kBatchesAhead = 16;

struct Batch {
  std::vector<std::vector<GrepLine>> lines;
  bool done = false;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Batch> batches;
  std::size_t next = 0;      // the next batch a worker claims
  std::size_t consumed = 0;  // batches taken so far
  bool stop = false;
};

}  // namespace

void search_in_order(std::size_t count, const FileSearch& search, const TakeLines& take) {
  const std::size_t workers = std::min<std::size_t>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
  const std::size_t batch_count = (count + kBatch - 1) / kBatch;
  if (batch_count < 2 || workers < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      auto lines = search(i);
      if (!take(i, lines)) return;
    }
    return;
  }
  Shared s;
  s.batches.resize(batch_count);
  const std::size_t window = kBatchesAhead;
  auto work = [&] {
    for (;;) {
      std::size_t b;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.stop || s.next >= batch_count || s.next < s.consumed + window; });
        if (s.stop || s.next >= batch_count) return;
        b = s.next++;
      }
      std::vector<std::vector<GrepLine>> lines;
      const std::size_t end = std::min(count, (b + 1) * kBatch);
      for (std::size_t i = b * kBatch; i < end; ++i) lines.push_back(search(i));
      {
        std::lock_guard lock(s.mu);
        s.batches[b].lines = std::move(lines);
        s.batches[b].done = true;
      }
      s.cv.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  for (std::size_t w = 0; w < std::min(workers, batch_count); ++w) pool.emplace_back(work);
  bool stopped = false;
  for (std::size_t b = 0; b < batch_count && !stopped; ++b) {
    std::vector<std::vector<GrepLine>> lines;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.batches[b].done; });
      lines = std::move(s.batches[b].lines);
      s.consumed = b + 1;
    }
    s.cv.notify_all();
    for (std::size_t k = 0; k < lines.size() && !stopped; ++k) stopped = !take(b * kBatch + k, lines[k]);
  }
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
  }
  s.cv.notify_all();
}

}  // namespace host::tools
