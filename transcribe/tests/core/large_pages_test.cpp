// Large pages for the buffers a decoder step streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/large_pages.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

// The kernel's large-page mode: "always", "madvise" or "never" (or empty).
std::string large_page_mode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(in, line);
  const size_t open = line.find('['), close = line.find(']');
  return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// Kilobytes of large pages in the mappings that overlap [p, p + n).
long large_page_kb_in(const void* p, size_t n) {
  std::ifstream in("/proc/self/smaps");
  const auto from = reinterpret_cast<uintptr_t>(p), to = from + n;
  bool inside = false;
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    uintptr_t lo = 0, hi = 0;
    // A mapping's first line is its range; the fields that follow it are named.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = lo < to && from < hi;
      continue;
    }
    long kb = 0;
    if (inside && std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kb) == 1) total += kb;
  }
  return total;
}

TEST(LargePages, AHostBufferTakesLargePagesOnItsFirstWrite) {
  const std::string mode = large_page_mode();
  if (mode != "madvise" && mode != "always") GTEST_SKIP() << "the kernel gives no large pages here (" << mode << ")";
  ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size_t{16} << 20);
  ASSERT_NE(buf, nullptr);
  transcribe::backend::prefer_large_pages(buf);
  ggml_backend_buffer_clear(buf, 1);
  EXPECT_GE(large_page_kb_in(ggml_backend_buffer_get_base(buf), ggml_backend_buffer_get_size(buf)), 2048);
  ggml_backend_buffer_free(buf);
}

}  // namespace
