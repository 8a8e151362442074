/*
 * Allocates the decoder's plain key/value cache and, on request, a second set of padded F32
 * tensors beside it. The one-sequence init is the batched one with a count of 1, and any init
 * first drops the padded set. widen therefore has to come after a successful init, and again after
 * each new one. The plain and padded sets have separate contexts and buffers, so failing to get
 * the padded set leaves the plain cache usable.
 */
#include "blocks/decoder_kv_cache.hpp"

#include "blocks/kv_tensors.hpp"
#include "core/backend.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"

namespace transcribe::encdec {
namespace {

bool make(DecoderKvCache& kv, ggml_backend_t backend, int64_t n_self, int64_t n_cross, ggml_type type, bool batched) {
  // A refused type returns before the plain tensors are touched, whereas a failed allocation below
  // releases them.
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", kv.who,
               static_cast<int>(type));
    return false;
  }
  blocks::KvTensors t;
  if (!blocks::make_kv_tensors(t, backend, n_self, n_cross, type, kv.who, batched)) {
    kv.buffer.reset();
    kv.ctx.reset();
    kv.k_self = kv.v_self = kv.k_cross = kv.v_cross = nullptr;
    return false;
  }
  kv.buffer = std::move(t.buffer);
  kv.ctx = std::move(t.ctx);
  kv.k_self = t.self_k;
  kv.v_self = t.self_v;
  kv.k_cross = t.cross_k;
  kv.v_cross = t.cross_v;
  return true;
}

void drop_wide(DecoderKvCache& kv) {
  kv.wide_buffer.reset();
  kv.wide_ctx.reset();
  kv.k_self_wide = kv.v_self_wide = kv.k_cross_wide = kv.v_cross_wide = nullptr;
  kv.wide_frames = kv.wide_hd = kv.heads = 0;
}

}  // namespace

bool DecoderKvCache::init(ggml_backend_t backend, int32_t n_ctx_, int32_t n_cross_, int32_t D, int32_t L,
                          ggml_type type) {
  return init_batched(backend, n_ctx_, n_cross_, D, L, 1, type);
}

bool DecoderKvCache::init_batched(ggml_backend_t backend, int32_t n_ctx_, int32_t n_cross_, int32_t D, int32_t L,
                                  int32_t n_seq_, ggml_type type) {
  const int32_t seqs = n_seq_ > 1 ? n_seq_ : 1;
  // The padded tensors are sized from the old n_ctx and n_cross, so they must not outlive them.
  drop_wide(*this);
  const int64_t per_row = int64_t{D} * L * seqs;
  if (!make(*this, backend, n_ctx_ * per_row, n_cross_ * per_row, type, seqs > 1)) return false;
  n_ctx = n_ctx_;
  n_cross = n_cross_;
  n_seq = seqs;
  n_past = 0;
  cross_ready = false;
  return true;
}

bool DecoderKvCache::widen(ggml_backend_t backend, int32_t L, int32_t H, int32_t hd_pad) {
  // Needs an allocated cache of one sequence that is not yet widened; calling it twice returns
  // false and keeps the first set.
  if (buffer == nullptr || n_seq != 1 || wide_buffer != nullptr || L < 1 || H < 1 || hd_pad < 1) return false;
  // The context holds only the descriptions of four tensors (no_alloc is true); their data comes
  // from the backend buffer below.
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  wide_ctx.reset(ggml_init(ip));
  if (wide_ctx == nullptr) return false;
  // Floats per row or frame over all layers: hd_pad 64, 8 heads and 6 layers make 3072, so 448
  // self rows take 1376256 floats in each tensor.
  const int64_t per_row = int64_t{hd_pad} * H * L;
  k_self_wide = ggml_new_tensor_1d(wide_ctx.get(), GGML_TYPE_F32, per_row * n_ctx);
  v_self_wide = ggml_new_tensor_1d(wide_ctx.get(), GGML_TYPE_F32, per_row * n_ctx);
  k_cross_wide = ggml_new_tensor_1d(wide_ctx.get(), GGML_TYPE_F32, per_row * n_cross);
  v_cross_wide = ggml_new_tensor_1d(wide_ctx.get(), GGML_TYPE_F32, per_row * n_cross);
  ggml_set_name(k_self_wide, "kv_self_k_wide");
  ggml_set_name(v_self_wide, "kv_self_v_wide");
  ggml_set_name(k_cross_wide, "kv_cross_k_wide");
  ggml_set_name(v_cross_wide, "kv_cross_v_wide");
  wide_buffer.reset(ggml_backend_alloc_ctx_tensors(wide_ctx.get(), backend));
  if (wide_buffer == nullptr) {
    drop_wide(*this);
    return false;
  }
  backend::prefer_large_pages(wide_buffer.get());
  // A step attends over rows not yet written, masked: they hold zeros, as the plain cache's do.
  ggml_backend_buffer_clear(wide_buffer.get(), 0);
  wide_frames = n_cross;
  wide_hd = hd_pad;
  heads = H;
  return true;
}

void DecoderKvCache::reset() {
  buffer.reset();
  ctx.reset();
  drop_wide(*this);
  k_self = v_self = k_cross = v_cross = nullptr;
  n_past = n_cross = 0;
  n_seq = 1;
  cross_ready = false;
}

}  // namespace transcribe::encdec
