#include "tools/ripgrep/file_times.hpp"

#include "core/base/fork_join.hpp"

namespace host::tools::ripgrep_detail {
namespace {

constexpr unsigned kThreads = 4;
// Fewer files than this a thread are read on the caller's thread alone: a thread costs
// about as much to start as this many reads.
constexpr std::size_t kFilesPerThread = 32;

}  // namespace

void read_file_times(fs::Filesystem& fs, std::span<const std::string* const> paths, std::span<std::int64_t> out) {
  base::run_items(paths.size(), base::threads_for(paths.size(), kFilesPerThread, kThreads),
                  [&](std::size_t i) { out[i] = fs.stat(*paths[i]).mtime_ms; });
}

}  // namespace host::tools::ripgrep_detail
