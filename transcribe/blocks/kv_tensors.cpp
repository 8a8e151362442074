/*
 * Builds the cache in a local record and moves it to the caller only once complete, so a failed
 * step frees whatever was made so far.
 */
#include "blocks/kv_tensors.hpp"

#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe::blocks {

bool make_kv_tensors(KvTensors& out, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                     const char* who, bool quiet) {
  // Drops the caller's old cache first, so its memory is released before the new buffer is
  // requested.
  out = KvTensors{};
  // Room for four tensor headers and a little spare; no_alloc is true because the data goes into
  // the backend buffer.
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  KvTensors kv;
  kv.ctx.reset(ggml_init(ip));
  if (kv.ctx == nullptr) {
    if (!quiet) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: ggml_init failed", who);
    return false;
  }
  ggml_context* ctx = kv.ctx.get();
  kv.self_k = ggml_new_tensor_1d(ctx, type, self_n);
  kv.self_v = ggml_new_tensor_1d(ctx, type, self_n);
  kv.cross_k = ggml_new_tensor_1d(ctx, type, cross_n);
  kv.cross_v = ggml_new_tensor_1d(ctx, type, cross_n);
  ggml_set_name(kv.self_k, "kv_self_k");
  ggml_set_name(kv.self_v, "kv_self_v");
  ggml_set_name(kv.cross_k, "kv_cross_k");
  ggml_set_name(kv.cross_v, "kv_cross_v");
  // Allocates for the tensors already in ctx, so all four must have been created by now.
  kv.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
  if (kv.buffer == nullptr) {
    if (!quiet) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: buffer alloc failed", who);
    return false;
  }
  backend::prefer_large_pages(kv.buffer.get());
  ggml_backend_buffer_clear(kv.buffer.get(), 0);
  out = std::move(kv);
  return true;
}

}  // namespace transcribe::blocks
