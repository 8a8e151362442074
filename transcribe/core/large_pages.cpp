#include "core/large_pages.hpp"

#include <cstdint>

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

void hold_weights(ggml_backend_buffer_t buffer) {
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  prefer_large_pages(buffer);
}

}  // namespace transcribe::backend
