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

// Every byte zero, whatever the size and threads: pieces that end past the
// buffer, one piece, sizes that are no multiple of a page.
TEST(ClearBuffer, ZeroesEveryByteOnAnyThreads) {
  struct Case {
    size_t bytes;
    int threads;
  };
  for (const Case c : {Case{100, 4}, Case{(size_t{4} << 20) + 12345, 4}, Case{(size_t{17} << 20) + 1, 3},
                       Case{size_t{40} << 20, 1}, Case{(size_t{9} << 20) + 4096 * 3 + 7, 16}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes on " + std::to_string(c.threads));
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), c.bytes);
    ASSERT_NE(buf, nullptr);
    ggml_backend_buffer_clear(buf, 0xA5);
    transcribe::backend::clear_buffer(buf, c.threads);
    const auto* p = static_cast<const uint8_t*>(ggml_backend_buffer_get_base(buf));
    const size_t n = ggml_backend_buffer_get_size(buf);
    size_t nonzero = 0;
    for (size_t i = 0; i < n; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    ggml_backend_buffer_free(buf);
  }
}

}  // namespace
