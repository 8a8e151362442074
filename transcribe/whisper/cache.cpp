/*
 * Allocates the memory that decoding works in: the key/value cache for one sequence or a batch,
 * and the tensor for the encoder output. Tensor headers go into a small context and their data
 * into one backend buffer, both owned by the object, so assigning an empty object frees them. The
 * sizes are recorded only after the allocation has succeeded, and a new cache starts with n_past 0
 * and cross_ready false.
 */
#include "core/backend.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "ggml-alloc.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {
namespace {

// With no_alloc the context holds headers only, and its size is reckoned from n_tensors, so a
// caller that adds a tensor must raise the count it passes.
ContextPtr new_meta_ctx(int n_tensors) {
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(n_tensors) * ggml_tensor_overhead() + 256;
    p.no_alloc = true;
    return ContextPtr(ggml_init(p));
}

void release(KvCache& kv) { kv = KvCache{}; }

// Creates the four tensors, allocates them in one zeroed buffer.
bool build(KvCache& kv, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, int32_t type,
           bool batched, int32_t threads, const char* who) {
    kv.ctx = new_meta_ctx(4);
    if (kv.ctx == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    const ggml_type t = static_cast<ggml_type>(type);
    kv.k_self = ggml_new_tensor_1d(kv.ctx.get(), t, self_elems);
    kv.v_self = ggml_new_tensor_1d(kv.ctx.get(), t, self_elems);
    kv.k_cross = ggml_new_tensor_1d(kv.ctx.get(), t, cross_elems);
    kv.v_cross = ggml_new_tensor_1d(kv.ctx.get(), t, cross_elems);
    ggml_set_name(kv.k_self, batched ? "kv_self_k_b" : "kv_self_k");
    ggml_set_name(kv.v_self, batched ? "kv_self_v_b" : "kv_self_v");
    ggml_set_name(kv.k_cross, batched ? "kv_cross_k_b" : "kv_cross_k");
    ggml_set_name(kv.v_cross, batched ? "kv_cross_v_b" : "kv_cross_v");
    kv.buffer.reset(ggml_backend_alloc_ctx_tensors(kv.ctx.get(), backend));
    if (kv.buffer == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: buffer alloc failed", who);
        kv = KvCache{};
        return false;
    }
    backend::prefer_large_pages(kv.buffer.get());
    backend::clear_buffer(kv.buffer.get(), threads);
    return true;
}

}  // namespace

void enc_out_free(EncoderOutput& eo) { eo = EncoderOutput{}; }

// Drops the old tensor first, so a failure leaves eo without one; d_model and n_frames are filled
// in only on success.
bool enc_out_init(EncoderOutput& eo, ggml_backend_t backend, int32_t d_model, int32_t n_frames) {
    enc_out_free(eo);
    eo.ctx = new_meta_ctx(1);
    if (eo.ctx == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    eo.enc_out = ggml_new_tensor_2d(eo.ctx.get(), GGML_TYPE_F32, d_model, n_frames);
    ggml_set_name(eo.enc_out, "enc_out");
    eo.buffer.reset(ggml_backend_alloc_ctx_tensors(eo.ctx.get(), backend));
    if (eo.buffer == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper enc_out: buffer alloc failed");
        eo = EncoderOutput{};
        return false;
    }
    eo.d_model = d_model;
    eo.n_frames = n_frames;
    return true;
}

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, int32_t type, int32_t threads) {
    // The number is cast straight to ggml_type in build(), where 0 is F32 and 1 is F16.
    if (type < 0 || type > 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    // Rounds the cross rows up to a multiple of 256: 1500 frames give 1536, 512 stay 512. The
    // graphs mask the rows between n_cross and the capacity.
    const int32_t cap = (n_cross + 255) / 256 * 256;
    // Widened before multiplying, so the element counts are worked out in 64 bits.
    const int64_t width = static_cast<int64_t>(d_model) * n_layers;
    if (!build(kv, backend, width * n_ctx, width * cap, type, false, threads, "whisper kv_cache")) return false;
    kv.n_ctx = n_ctx;
    kv.n_seq = 1;
    kv.n_cross = n_cross;
    kv.n_cross_cap = cap;
    kv.n_past = 0;
    kv.cross_ready = false;
    return true;
}

bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, int32_t type, int32_t threads) {
    // A batch of one gets the single cache, with its rounded cross capacity.
    if (n_seq <= 1) return kv_cache_init(kv, backend, n_ctx, n_cross, d_model, n_layers, type, threads);
    if (type < 0 || type > 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", type);
        return false;
    }
    release(kv);
    const int64_t width = static_cast<int64_t>(d_model) * n_layers * n_seq;
    if (!build(kv, backend, width * n_ctx, width * n_cross, type, true, threads, "whisper kv_cache(batched)"))
        return false;
    kv.n_ctx = n_ctx;
    kv.n_seq = n_seq;
    kv.n_cross = n_cross;
    // No rounding here: the batched graphs place each sequence's cross rows exactly n_cross apart.
    kv.n_cross_cap = n_cross;
    kv.n_past = 0;
    kv.cross_ready = false;
    return true;
}

void kv_cache_free(KvCache& kv) { release(kv); }

// 1 forces F32 and 2 forces F16. Any other value follows the first decoder layer's query weight:
// F32 if that is F32, otherwise F16, also for quantized weights or when there are no layers.
int32_t kv_cache_type(int32_t kv_type, const WhisperWeights& w) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type != 2 && !w.dec_layers.empty() && w.dec_layers[0].self_q_w->type == GGML_TYPE_F32) return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

}  // namespace transcribe::whisper
