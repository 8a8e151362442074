/*
 * Allocates and releases the four key/value tensors, self and cross, that a decoder reads between
 * steps. Both init functions turn the shape into element counts, have one helper build the tensors
 * and move them into the cache, and then mark it empty: no past rows, cross part not ready. The
 * batched form falls back to the plain one for a single sequence. A cache whose allocation failed
 * is left freed, so its tensor pointers are null.
 */
#include "blocks/cross_decoder.hpp"

#include "core/backend.hpp"
#include "blocks/kv_tensors.hpp"
#include "core/log.hpp"

namespace transcribe::cross_decoder {

namespace {

bool make(KvCache& kv, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type, const char* who,
          bool quiet) {
  blocks::KvTensors t;
  if (!blocks::make_kv_tensors(t, backend, self_n, cross_n, type, who, quiet)) {
    kv_cache_free(kv);
    return false;
  }
  // The old buffer is released before the old context, the same order as in kv_cache_free, and the
  // tensor pointers are replaced only once their new owners are in place.
  kv.buffer = std::move(t.buffer);
  kv.ctx = std::move(t.ctx);
  kv.self_k = t.self_k;
  kv.self_v = t.self_v;
  kv.cross_k = t.cross_k;
  kv.cross_v = t.cross_v;
  return true;
}

}  // namespace

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width, int32_t n_layers,
                   ggml_type type, const char* who) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", who,
               static_cast<int>(type));
    return false;
  }
  // Widened to 64 bits before multiplying, so that large shapes do not overflow: width 1024 with
  // 24 layers is 24576 elements per row, and 448 rows make 11010048 elements in each self tensor.
  const int64_t per_layer = static_cast<int64_t>(width) * n_layers;
  if (!make(kv, backend, n_ctx * per_layer, t_enc * per_layer, type, who, false)) return false;
  kv.n_ctx = n_ctx;
  kv.t_enc = t_enc;
  kv.n_seq = 1;
  kv.n_past = kv.n_filled = 0;
  kv.cross_ready = false;
  const double mb = static_cast<double>(ggml_nbytes(kv.self_k) + ggml_nbytes(kv.self_v) + ggml_nbytes(kv.cross_k) +
                                        ggml_nbytes(kv.cross_v)) /
                    1048576.0;
  log_printf(TRANSCRIBE_LOG_LEVEL_INFO,
             "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", who, mb,
             ggml_type_name(type), n_ctx, n_layers, t_enc, n_layers);
  return true;
}

bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                           int32_t n_layers, int32_t n_seq, ggml_type type, const char* who) {
  if (n_seq <= 1) {
    const bool ok = kv_cache_init(kv, backend, n_ctx, t_enc, width, n_layers, type, who);
    kv.n_seq = 1;
    return ok;
  }
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache(batched): unsupported kv_type", who);
    return false;
  }
  // Sequences multiply the row size, so n_seq 4 needs four times the elements of the plain cache.
  const int64_t per_layer = static_cast<int64_t>(width) * n_layers * n_seq;
  if (!make(kv, backend, n_ctx * per_layer, t_enc * per_layer, type, who, true)) return false;
  kv.n_ctx = n_ctx;
  kv.t_enc = t_enc;
  kv.n_seq = n_seq;
  kv.n_past = kv.n_filled = 0;
  kv.cross_ready = false;
  return true;
}

void kv_cache_free(KvCache& kv) {
  kv.buffer.reset();
  kv.ctx.reset();
  kv.self_k = kv.self_v = kv.cross_k = kv.cross_v = nullptr;
  kv.n_past = 0;
  kv.n_seq = 1;
  kv.cross_ready = false;
}

}  // namespace transcribe::cross_decoder
