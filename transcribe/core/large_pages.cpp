#include "core/large_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace transcribe::backend {

// A thread streaming weights or a cross-attention cache from 4 KiB pages pays
// a TLB walk and a fresh prefetcher start every page: from 2 MiB pages an F16
// decoder step ran some 4 % faster on one thread and 14 % on four.
void prefer_large_pages(ggml_backend_buffer_t buffer) {
#if defined(__linux__)
  if (buffer == nullptr || !ggml_backend_buffer_is_host(buffer)) return;
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buffer));
  const uintptr_t end = begin + ggml_backend_buffer_get_size(buffer);
  const uintptr_t from = (begin + kLarge - 1) & ~(kLarge - 1), to = end & ~(kLarge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

// Whisper small's caches, some 70 MB, took 70 ms to clear on one thread after
// the encoder, with the other cores idle.
void clear_buffer(ggml_backend_buffer_t buffer, int threads) {
  if (buffer == nullptr) return;
  const size_t size = ggml_backend_buffer_get_size(buffer);
  constexpr size_t kPage = 4096, kEnough = size_t{4} << 20;  // less is not worth a thread
  const size_t pieces = std::clamp<size_t>(size / kEnough, 1, static_cast<size_t>(std::max(threads, 1)));
  if (!ggml_backend_buffer_is_host(buffer) || pieces == 1) {
    ggml_backend_buffer_clear(buffer, 0);
    return;
  }
  auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer));
  const size_t per = (size / pieces + kPage - 1) / kPage * kPage;
  const auto clear = [=](size_t i) {
    const size_t from = std::min(size, i * per);
    std::memset(base + from, 0, std::min(size, from + per) - from);
  };
  {
    std::vector<std::jthread> others;
    for (size_t i = 1; i < pieces; ++i) others.emplace_back(clear, i);
    clear(0);
  }
}

void hold_weights(ggml_backend_buffer_t buffer) {
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  prefer_large_pages(buffer);
}

}  // namespace transcribe::backend
