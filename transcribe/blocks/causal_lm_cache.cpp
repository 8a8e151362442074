// The causal decoder's key/value cache, its host-side sizing and masks, and
// the packing of each layer's gate and up projections into one weight.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blocks/causal_lm.hpp"
#include "core/backend.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"

namespace transcribe::causal_lm {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Both tensors are one-dimensional, and the layer code cuts them into layers, sequences and rows
// by byte offset. The cache is assigned only after every step has succeeded, so a failed call
// leaves the caller's cache exactly as it was.
bool make_cache(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int64_t per_row, int32_t n_seq,
                int32_t element_type, const char* who, const char* k_name, const char* v_name) {
  if (element_type != 0 && element_type != 1) {
    log_printf(kErr, "%s: unsupported kv_type=%d", who, element_type);
    return false;
  }
  // The last argument turns off data allocation: the context holds only the descriptions of the
  // two tensors, and their data comes from the backend buffer allocated further down.
  ggml_init_params p{2 * ggml_tensor_overhead() + 256, nullptr, true};
  ContextPtr ctx(ggml_init(p));
  if (ctx == nullptr) {
    log_printf(kErr, "%s: ggml_init failed", who);
    return false;
  }
  const ggml_type type = element_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  // The cast makes the whole product 64-bit. With n_ctx 4096, one sequence, 8 heads of 128 and 32
  // layers, per_row is 32768 and n is 134217728 elements, or 256 MiB per tensor in F16.
  const int64_t n = static_cast<int64_t>(n_ctx) * n_seq * per_row;
  ggml_tensor* k = ggml_new_tensor_1d(ctx.get(), type, n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx.get(), type, n);
  ggml_set_name(k, k_name);
  ggml_set_name(v, v_name);
  // A null backend gives a null buffer, so it ends in the same failure branch as an allocation
  // that did not succeed.
  BufferPtr buffer(backend != nullptr ? ggml_backend_alloc_ctx_tensors(ctx.get(), backend) : nullptr);
  if (buffer == nullptr) {
    log_printf(kErr, "%s: buffer alloc failed", who);
    return false;
  }
  backend::prefer_large_pages(buffer.get());
  ggml_backend_buffer_clear(buffer.get(), 0);
  cache.k = k;
  cache.v = v;
  // The context owns the tensor structs and the buffer owns their data, so k and v stay valid only
  // while the cache holds both.
  cache.buffer = std::move(buffer);
  cache.ctx = std::move(ctx);
  cache.n_ctx = n_ctx;
  cache.n_past = 0;
  cache.n_seq = n_seq;
  return true;
}

}  // namespace

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers, int32_t element_type) {
  // One row here is one position across all layers. In memory the layer is the outermost index,
  // then the sequence, then the position.
  if (!make_cache(cache, backend, n_ctx, static_cast<int64_t>(n_kv_heads) * head_dim * n_layers, 1, element_type,
                  "causal_lm kv_init", "kv_self_k", "kv_self_v"))
    return false;
  cache.n_filled = 0;
  return true;
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                     int32_t n_layers, int32_t n_seq, int32_t element_type) {
  // A count of one, zero or less falls back to the single-sequence cache, including its tensor
  // names.
  if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, element_type);
  return make_cache(cache, backend, n_ctx, static_cast<int64_t>(n_kv_heads) * head_dim * n_layers, n_seq,
                    element_type, "causal_lm kv_init_batched", "kv_self_k_batched", "kv_self_v_batched");
}

// k and v point into the context released here, so they must be cleared with it. A null k also
// makes the layer builder take its cacheless path.
void kv_free(KvCache& cache) {
  cache.buffer.reset();
  cache.ctx.reset();
  cache.k = cache.v = nullptr;
  cache.n_past = cache.n_filled = 0;
}

// Up to 4096 the length is the next power of two, starting at 1024; above that it is the next
// multiple of 4096. So 1500 gives 2048 and 5000 gives 8192, which keeps the number of distinct
// lengths small. The result is capped at n_ctx, so it is below n when n itself exceeds n_ctx.
int64_t padded_kv_length(int64_t n, int64_t n_ctx) {
  if (n_ctx < 1) return 0;
  int64_t len = 1024;
  if (n > 4096)
    len = (n + 4095) / 4096 * 4096;
  else
    while (len < n) len *= 2;
  return len < n_ctx ? len : n_ctx;
}

// Row i belongs to the chunk's token at position n_past + i and opens every cache row up to and
// including that position. With n_past 2, T_chunk 2 and max_n_kv 5, row 0 opens columns 0 to 2 and
// row 1 opens 0 to 3. On bad geometry out is not written, and the log line is the only sign.
void build_prefill_mask(ggml_fp16_t* out, int32_t max_n_kv, int32_t T_chunk, int32_t n_past) {
  if (out == nullptr || n_past < 0 || T_chunk < 1 || max_n_kv < 1 ||
      static_cast<int64_t>(n_past) + T_chunk > max_n_kv) {
    log_printf(kErr, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, T_chunk,
               n_past);
    return;
  }
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  for (int32_t i = 0; i < T_chunk; ++i)
    for (int32_t j = 0; j < max_n_kv; ++j)
      out[static_cast<size_t>(i) * max_n_kv + j] = j <= n_past + i ? zero : hidden;
}

// Text that is not a number parses as 0 and so gets the warning and the default, while trailing
// characters are ignored: "512abc" gives 512. An unset or empty variable gives the default
// silently.
int32_t prefill_chunk_size() {
  constexpr int32_t kDefault = 2048, kMax = 32768;
  const char* text = std::getenv("TRANSCRIBE_PREFILL_CHUNK");
  if (text == nullptr || *text == '\0') return kDefault;
  const long v = std::strtol(text, nullptr, 10);
  if (v >= 1 && v <= kMax) return static_cast<int32_t>(v);
  log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text, kMax,
             kDefault);
  return kDefault;
}

// Works in two passes, because tensor data can be written only once the backend buffer exists, and
// that buffer is sized from all the tensors together. The entries' out pointers are filled in the
// first pass, so they are usable only when the call returns true.
bool pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, const std::vector<GateUpEntry>& entries,
                  PackedGateUp& out, const char* tag) {
  if (backend == nullptr || n_embd < 1 || n_ff < 1 || entries.empty()) {
    log_printf(kErr, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, n_embd, n_ff,
               entries.size());
    return false;
  }
  ggml_init_params p{entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
  out.ctx.reset(ggml_init(p));
  if (out.ctx == nullptr) {
    log_printf(kErr, "%s: pack_gate_up ggml_init failed", tag);
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.out == nullptr) {
      log_printf(kErr, "%s: pack_gate_up entry %zu has null member", tag, i);
      return false;
    }
    if (e.gate->type != e.up->type) {
      log_printf(kErr, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
                 static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return false;
    }
    // Gate takes rows 0 to n_ff - 1 and up the next n_ff. The order matters: ggml_swiglu applies
    // SiLU to the first half of the product and multiplies it by the second.
    ggml_tensor* t = ggml_new_tensor_2d(out.ctx.get(), e.gate->type, n_embd, 2 * static_cast<int64_t>(n_ff));
    if (t == nullptr) {
      log_printf(kErr, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
      return false;
    }
    ggml_set_name(t, (std::string("ffn_gate_up.") + std::to_string(i)).c_str());
    *e.out = t;
  }
  out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
  if (out.buffer == nullptr) {
    log_printf(kErr, "%s: pack_gate_up backend buffer alloc failed", tag);
    return false;
  }
  backend::hold_weights(out.buffer.get());
  std::vector<uint8_t> staging;
  for (const GateUpEntry& e : entries) {
    ggml_tensor* t = *e.out;
    const size_t g = ggml_nbytes(e.gate), u = ggml_nbytes(e.up);
    if (ggml_nbytes(t) != g + u) {
      log_printf(kErr, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", tag, ggml_nbytes(t), g, u);
      return false;
    }
    // Gate and up pass through host memory one after the other, so the staging buffer needs only
    // the size of the larger one, and it is reused across entries.
    if (staging.size() < std::max(g, u)) staging.resize(std::max(g, u));
    ggml_backend_tensor_get(e.gate, staging.data(), 0, g);
    ggml_backend_tensor_set(t, staging.data(), 0, g);
    ggml_backend_tensor_get(e.up, staging.data(), 0, u);
    // Rows lie one after another in memory, so writing up at byte offset g places it directly
    // after gate's last row.
    ggml_backend_tensor_set(t, staging.data(), g, u);
  }
  return true;
}

}  // namespace transcribe::causal_lm
