#include "tools/ripgrep/file_times.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace host::tools::ripgrep_detail {
namespace {

constexpr std::size_t kThreads = 4;
// Fewer files than this a thread are read on the caller's thread alone: a thread costs
// about as much to start as this many reads.
constexpr std::size_t kFilesPerThread = 32;

}  // namespace

void read_file_times(fs::Filesystem& fs, std::span<const std::string* const> paths, std::span<std::int64_t> out) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < paths.size();) {
      out[i] = fs.stat(*paths[i]).mtime_ms;
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(paths.size() / kFilesPerThread, 1, kThreads);
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace host::tools::ripgrep_detail
