/*
 * Allocates and releases the decoder's self- and cross-attention key and value tensors. Both init
 * forms go through make() and set the bookkeeping only once allocation has succeeded, starting
 * with no past tokens and cross-attention not yet filled. They overwrite the handles without
 * freeing them, so a cache in use needs reset() first.
 */
#include "core/backend.hpp"
#include "blocks/kv_tensors.hpp"
#include "core/log.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {
namespace {

// Copies the handles into the cache only on success. On failure the context and tensor pointers
// are null.
bool make(KvCache& kv, ggml_backend_t backend, int64_t n_self, int64_t n_cross, ggml_type type, bool batched) {
  blocks::KvTensors t;
  if (!blocks::make_kv_tensors(t, backend, n_self, n_cross, type, "moonshine", batched)) {
    kv.ctx = nullptr;
    kv.k_self = kv.v_self = kv.k_cross = kv.v_cross = nullptr;
    return false;
  }
  kv.ctx = t.ctx;
  kv.buffer = t.buffer;
  kv.k_self = t.self_k;
  kv.v_self = t.self_v;
  kv.k_cross = t.cross_k;
  kv.v_cross = t.cross_v;
  return true;
}

}  // namespace

bool KvCache::init(ggml_backend_t backend, int32_t n_ctx_, int32_t T_enc_, int32_t D, int32_t L, ggml_type type) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)",
               static_cast<int>(type));
    return false;
  }
  // Widening the first factor makes the whole product 64-bit, so large sizes do not overflow.
  if (!make(*this, backend, int64_t{n_ctx_} * D * L, int64_t{T_enc_} * D * L, type, false)) return false;
  n_ctx = n_ctx_;
  T_enc = T_enc_;
  n_past = 0;
  cross_ready = false;
  return true;
}

bool KvCache::init_batched(ggml_backend_t backend, int32_t n_ctx_, int32_t T_enc_, int32_t D, int32_t L,
                           int32_t n_batch_, ggml_type type) {
  // A batch of one uses the plain layout.
  if (n_batch_ <= 1) {
    if (!init(backend, n_ctx_, T_enc_, D, L, type)) return false;
    n_batch = 1;
    return true;
  }
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine kv_cache(batched): unsupported kv_type");
    return false;
  }
  if (!make(*this, backend, int64_t{n_ctx_} * D * L * n_batch_, int64_t{T_enc_} * D * L * n_batch_, type, true))
    return false;
  n_ctx = n_ctx_;
  T_enc = T_enc_;
  n_batch = n_batch_;
  n_past = 0;
  cross_ready = false;
  return true;
}

void KvCache::reset() {
  // The buffer goes before the context that describes its tensors, and the pointers are then
  // cleared so that nothing refers to freed memory.
  backend::free_buffer_guarded(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  k_self = v_self = k_cross = v_cross = nullptr;
  n_past = 0;
  T_enc = 0;
  n_batch = 1;
  cross_ready = false;
}

}  // namespace transcribe::moonshine
