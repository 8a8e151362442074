/*
 * Checks a model's tensors against the names, types and shapes a loader expects, brings in their
 * bytes from the GGUF file, and converts or copies them once loaded. TensorBinder::get relies on
 * check_tensor. The payload then comes through load_tensor_data, which fills buffers already
 * allocated, or map_tensor_data, which points unallocated tensors into a mapped file; both first
 * pass each tensor through checked_payload. promote_to_f32 and own_copies need loaded data: they
 * build new tensors in a context and buffer of their own and switch the model's pointers last.
 */
#include "core/weights.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include <sys/types.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/avx2_parts.hpp"
#include "core/checked.hpp"
#include "core/ggml_owner.hpp"
#include "core/large_pages.hpp"
#include "core/mapped_file.hpp"
#include "core/parallel_for.hpp"
#include "core/tensor_claims.hpp"
#include "core/log.hpp"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "platform/cpu_features.hpp"

namespace transcribe::gguf {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Leaves the read position at the end, so callers seek before they read. A failure gives -1, which
// within() refuses for any range.
int64_t file_size(std::FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(f);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

// Absolute position of a GGUF tensor's payload, or -1 when it overflows.
int64_t payload_offset(const gguf_context* g, int64_t id) {
  // A tensor's offset in GGUF counts from the start of the data section, not of the file: a
  // section at 4096 and an offset of 256 give 4352.
  auto pos = checked::add(static_cast<int64_t>(gguf_get_data_offset(g)), static_cast<int64_t>(gguf_get_tensor_offset(g, id)));
  return pos ? *pos : -1;
}

// Whether [pos, pos + n) lies inside a file of `size` bytes.
bool within(int64_t pos, uint64_t n, int64_t size) {
  // n is compared with INT64_MAX before the cast, as a larger value would turn negative. The end
  // may equal the size: 50 bytes at 100 fit a file of 150 bytes, 51 do not.
  if (pos < 0 || size < 0 || n > static_cast<uint64_t>(INT64_MAX)) return false;
  auto end = checked::add(pos, static_cast<int64_t>(n));
  return end && *end <= size;
}

}  // namespace

// Tests type, rank and each dimension in turn, and gives null after one log line at the first
// mismatch. `expected_ne` is in ggml's order, fastest-varying dimension first, and may leave out
// trailing dimensions, which must then be 1: {512, 80} accepts ne = {512, 80, 1, 1} and refuses
// {512, 80, 3, 1} at ne[2]. A null or empty type list allows nothing.
ggml_tensor* check_tensor(ggml_context* ctx, const char* name, const int32_t* allowed_types, size_t n_allowed,
                          const int64_t* expected_ne, size_t n_ne, const char* who) {
  ggml_tensor* t = take_tensor(ctx, name);
  if (t == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: missing tensor \"%s\"", who, name != nullptr ? name : "(null)");
    return nullptr;
  }
  bool allowed = false;
  for (size_t i = 0; i < n_allowed && allowed_types != nullptr; ++i)
    if (allowed_types[i] == static_cast<int32_t>(t->type)) allowed = true;
  if (!allowed) {
    char list[192];
    size_t len = 0;
    list[0] = '\0';
    for (size_t i = 0; i < n_allowed && allowed_types != nullptr; ++i) {
      const int32_t ty = allowed_types[i];
      const char* tn = (ty >= 0 && ty < GGML_TYPE_COUNT) ? ggml_type_name(static_cast<ggml_type>(ty)) : nullptr;
      if (tn == nullptr) tn = "?";
      const char* sep = len == 0 ? "" : ",";
      const size_t add = std::strlen(sep) + std::strlen(tn);
      if (len + add >= sizeof list) break;
      std::snprintf(list + len, sizeof list - len, "%s%s", sep, tn);
      len += add;
    }
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", who, name,
               list, ggml_type_name(t->type));
    return nullptr;
  }
  if (n_ne < 1 || n_ne > 4 || expected_ne == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: bad expected_ne size %zu for \"%s\"", who, n_ne, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_ne; ++i) {
    if (t->ne[i] != expected_ne[i]) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", who,
                 name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  for (size_t i = n_ne; i < 4; ++i) {
    if (t->ne[i] != 1) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", who,
                 name, i, static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

namespace {

// Where the payload of `t` starts in a file of `size` bytes, once the file's record of it agrees with
// `t`; -1 after a log line.
int64_t checked_payload(const gguf_context* gguf, const ggml_tensor* t, int64_t size, const char* who) {
  const char* name = ggml_get_name(t);
  const int64_t id = gguf_find_tensor(gguf, name);
  if (id < 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" not in gguf data", who, name);
    return -1;
  }
  const size_t nbytes = ggml_nbytes(t);
  // Reading a payload of another size would fill the tensor with its neighbour's bytes.
  if (gguf_get_tensor_size(gguf, id) != nbytes) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has %zu bytes in the file, expected %zu", who, name,
               gguf_get_tensor_size(gguf, id), nbytes);
    return -1;
  }
  const int64_t pos = payload_offset(gguf, id);
  if (pos < 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", who, name);
    return -1;
  }
  // Checked before any memory is taken, so a lying header cannot ask for more than the file holds.
  if (!within(pos, nbytes, size)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", who, name, nbytes);
    return -1;
  }
  return pos;
}

}  // namespace

// The tensors in `weights` need their buffers already, as the bytes go into existing storage. They
// are filled one after another, so a failure part way leaves the earlier ones filled.
transcribe_status load_tensor_data(const ModelFile& file, const gguf_context* gguf, ggml_context* weights,
                                   const char* who) {
  File f(std::fopen(file.path.c_str(), "rb"));
  if (!f) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen %s for tensor data", who, file.path.c_str());
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t size = file_size(f.get());
  std::vector<uint8_t> staging;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const char* name = ggml_get_name(t);
    const int64_t pos = checked_payload(gguf, t, size, who);
    if (pos < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (fseeko(f.get(), static_cast<off_t>(pos), SEEK_SET) != 0) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", who, name);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t nbytes = ggml_nbytes(t);
    // Host memory takes the bytes straight from the file.
    const bool host = t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer);
    // Grows to the largest tensor met so far and is reused: tensors of 4, 10 and 6 MB outside host
    // memory cause two allocations, not three.
    if (!host && staging.size() < nbytes) staging.resize(nbytes);
    void* into = host ? t->data : staging.data();
    if (std::fread(into, 1, nbytes, f.get()) != nbytes) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", who, name, nbytes);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (!host) ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Takes the weights from the mapping without a copy: `out` only wraps the mapped memory, so `map`
// must outlive it and the tensors. The first loop checks every tensor before the second binds any,
// so NOT_IMPLEMENTED, for a layout or tensor that does not suit mapping, comes back with the
// tensors unchanged.
transcribe_status map_tensor_data(const MappedFile& map, const gguf_context* gguf, ggml_context* weights,
                                  const char* who, BufferPtr& out) {
  const size_t base = gguf_get_data_offset(gguf);
  // The CPU backend's kernels take tensors on its own 32-byte alignment.
  constexpr size_t kAlign = 32;
  // The first test also keeps map.size() - base from being zero or wrapping round. A base of 4128
  // (129 * 32) passes the second, 4112 does not.
  if (base >= map.size() || base % kAlign != 0 || gguf_get_alignment(gguf) % kAlign != 0)
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  const auto size = static_cast<int64_t>(map.size());
  std::vector<int64_t> at;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const int64_t pos = checked_payload(gguf, t, size, who);
    if (pos < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (static_cast<size_t>(pos) % kAlign != 0 || t->data != nullptr || t->view_src != nullptr)
      return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    at.push_back(pos);
  }
  BufferPtr buffer(ggml_backend_cpu_buffer_from_ptr(map.data() + base, map.size() - base));
  if (buffer == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  size_t i = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
    if (ggml_backend_tensor_alloc(buffer.get(), t, map.data() + at[i++]) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_STATUS_BACKEND_ERROR;
  ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  out = std::move(buffer);
  return TRANSCRIBE_STATUS_OK;
}

// `out` is empty after every failure: it is cleared first, sized only once the checks have passed,
// and cleared again on a short fread. A name the file lacks gives INVALID_ARGUMENT without a log
// line. `expected_count` 0 accepts any length above zero; 80 asks for exactly 320 bytes.
transcribe_status read_f32_tensor(const gguf_context* gguf, const ModelFile& file, const char* name,
                                  size_t expected_count, const char* who, std::vector<float>& out) {
  out.clear();
  const int64_t id = (gguf != nullptr && name != nullptr) ? gguf_find_tensor(gguf, name) : -1;
  if (id < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  claim(name);
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", who, name,
               static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  const size_t bytes = gguf_get_tensor_size(gguf, id);
  if (bytes == 0 || bytes % sizeof(float) != 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", who, name, bytes,
               sizeof(float));
    return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
  }
  if (expected_count != 0 && expected_count != bytes / sizeof(float)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", who, name,
               bytes / sizeof(float), expected_count);
    return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
  }
  File f(std::fopen(file.path.c_str(), "rb"));
  if (!f) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to open %s for tensor \"%s\"", who, file.path.c_str(), name);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t size = file_size(f.get());
  const int64_t pos = payload_offset(gguf, id);
  if (pos < 0 || fseeko(f.get(), static_cast<off_t>(pos), SEEK_SET) != 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", who, name);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (!within(pos, bytes, size)) {
    const int64_t avail = (size > pos && pos >= 0) ? size - pos : 0;
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", who, name,
               static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(bytes))), bytes);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  out.resize(bytes / sizeof(float));
  const size_t got = std::fread(out.data(), 1, bytes, f.get());
  if (got != bytes) {
    out.clear();
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", who, name, got,
               bytes);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

namespace {
constexpr int32_t kF32Types[] = {GGML_TYPE_F32};
constexpr int32_t kF32F16Types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr int32_t kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                    GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                    GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr int32_t kEmbeddingTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

std::span<const int32_t> allowed_types(TensorKind kind) {
  switch (kind) {
    case TensorKind::f32: return kF32Types;
    case TensorKind::f32_f16: return kF32F16Types;
    case TensorKind::embedding: return kEmbeddingTypes;
    case TensorKind::matrix: break;
  }
  return kMatrixTypes;
}
}  // namespace

// The first failure clears `ok`, and from then on every call gives null without a lookup or a log
// line. A loader can therefore bind many tensors in a row and test `ok` once, but must do so
// before it uses the pointers.
ggml_tensor* TensorBinder::get(const char* name, TensorKind kind, std::initializer_list<int64_t> shape) {
  if (!ok) return nullptr;
  const std::span<const int32_t> types = allowed_types(kind);
  ggml_tensor* t = check_tensor(ctx, name, types.data(), types.size(), shape.begin(), shape.size(), who);
  if (t == nullptr) ok = false;
  return t;
}

// `pattern` is a printf format with one int conversion: "enc.%d.bias" and l = 3 give "enc.3.bias".
// snprintf cuts a name at 127 characters, and get looks up the cut name.
ggml_tensor* TensorBinder::layer(const char* pattern, int l, TensorKind kind, std::initializer_list<int64_t> shape) {
  char name[128];
  std::snprintf(name, sizeof(name), pattern, l);
  return get(name, kind, shape);
}

}  // namespace transcribe::gguf

namespace transcribe {
namespace {

#if defined(__x86_64__)
// Built for AVX2, FMA and F16C whatever the rest of the build targets, so it may run only after
// platform::kernel_avx2() has said yes, as in convert. n = 19 takes two rounds of eight and three
// single steps, so dst is not written past n.
__attribute__((target("avx2,fma,f16c"))) void widen_f16(const ggml_fp16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, avx2::load8<true>(src + i));
  for (; i < n; ++i) dst[i] = ggml_fp16_to_fp32(src[i]);
}
#endif

bool on_host(const ggml_tensor* t) { return t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer); }

// `n` values of type `type` at `src` as F32.
bool convert(ggml_type type, const void* src, float* out, int64_t n) {
  // F32 is copied, F16 has a vector path, and the rest go through ggml's to_float. That one works
  // on whole blocks, so for a quantized type n must be a multiple of the block size, as whole rows
  // are. False means that the type has no conversion, and `out` is then untouched.
  if (type == GGML_TYPE_F32) {
    std::memcpy(out, src, static_cast<size_t>(n) * sizeof(float));
    return true;
  }
#if defined(__x86_64__)
  if (type == GGML_TYPE_F16 && platform::kernel_avx2()) {
    widen_f16(static_cast<const ggml_fp16_t*>(src), out, n);
    return true;
  }
#endif
  const ggml_type_traits* traits = ggml_get_type_traits(type);
  if (traits == nullptr || traits->to_float == nullptr) return false;
  traits->to_float(src, out, n);
  return true;
}

}  // namespace

bool tensor_to_f32(const ggml_tensor* t, float* out) {
  if (on_host(t)) return convert(t->type, t->data, out, ggml_nelements(t));
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  return convert(t->type, raw.data(), out, ggml_nelements(t));
}

// nb[1] is the distance between rows in bytes, so the offset holds for quantized types too: an F16
// table with ne[0] = 512 has nb[1] = 1024, and row 3 starts at byte 3072. The caller keeps `row`
// within the table and gives `out` room for ne[0] floats.
bool row_to_f32(const ggml_tensor* t, int64_t row, float* out) {
  const size_t at = static_cast<size_t>(row) * t->nb[1];
  if (on_host(t)) return convert(t->type, static_cast<const uint8_t*>(t->data) + at, out, t->ne[0]);
  std::vector<uint8_t> raw(t->nb[1]);
  ggml_backend_tensor_get(t, raw.data(), at, raw.size());
  return convert(t->type, raw.data(), out, t->ne[0]);
}

// Splits the tensors into runs of rows and converts the runs in parallel. Each writes its own
// stretch of the output without a lock, so the outputs in `pairs` must not overlap. A failed run
// does not stop the others, so after false some outputs may be filled.
bool tensors_to_f32(const std::vector<std::pair<const ggml_tensor*, float*>>& pairs) {
  // About a megabyte of output a run: enough to keep a thread's start from mattering, small
  // enough that one large table does not leave the other threads idle.
  constexpr int64_t kRunValues = int64_t{1} << 18;
  struct Run {
    const ggml_tensor* t;
    float* out;
    int64_t row0, rows;  // rows 0 for the whole tensor in one go
  };
  std::vector<Run> runs;
  for (const auto& [t, out] : pairs) {
    const int64_t row = t->ne[0], n_rows = row > 0 ? ggml_nelements(t) / row : 0;
    // Several rows go to convert in one call, which works only when they lie back to back in host
    // memory. Other tensors, and those of fewer than two rows, stay a single run.
    if (!on_host(t) || !ggml_is_contiguous(t) || n_rows < 2) {
      runs.push_back({t, out, 0, 0});
      continue;
    }
    // Rows of 1024 values give a step of 256, so 1000 rows make runs of 256, 256, 256 and 232.
    // Rows longer than kRunValues would give 0, raised to 1 so that the loop advances.
    const int64_t step = std::max<int64_t>(1, kRunValues / row);
    for (int64_t r = 0; r < n_rows; r += step) runs.push_back({t, out, r, std::min(step, n_rows - r)});
  }
  std::atomic<bool> ok{true};
  parallel_for(runs.size(), [&](size_t i) {
    const Run& r = runs[i];
    const bool done = r.rows == 0 ? tensor_to_f32(r.t, r.out)
                                  : convert(r.t->type, static_cast<const uint8_t*>(r.t->data) + r.row0 * r.t->nb[1],
                                            r.out + r.row0 * r.t->ne[0], r.rows * r.t->ne[0]);
    if (!done) ok = false;
  });
  return ok;
}

// Points each entry's `where` at a new F32 copy; the sources keep their data. A null backend, no
// entries or a `from` without to_float gives OK with nothing switched, so OK alone does not mean
// that copies exist. `from` serves only that test, as each conversion goes by the source's own
// type. `out_ctx` and `out_buffer` must live as long as the copies are used.
transcribe_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<PromoteEntry>& entries,
                                 const PromoteLines& lines, const char* who, ContextPtr& out_ctx, BufferPtr& out_buffer) {
  if (backend == nullptr || entries.empty()) return TRANSCRIBE_STATUS_OK;
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * entries.size() + 256;
  ip.mem_buffer = nullptr;
  ip.no_alloc = true;
  ContextPtr ctx(ggml_init(ip));
  if (ctx == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  std::vector<ggml_tensor*> made;
  made.reserve(entries.size());
  for (const PromoteEntry& e : entries) {
    ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, ggml_n_dims(e.source), e.source->ne);
    if (t == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_set_name(t, ggml_get_name(e.source));
    made.push_back(t);
  }
  BufferPtr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  if (buf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, lines.buffer_failed, who);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  backend::hold_weights(buf.get());
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, lines.no_trait, who);
    return TRANSCRIBE_STATUS_OK;
  }
  // Each tensor converts straight into its copy where that is in host memory.
  std::vector<std::pair<const ggml_tensor*, float*>> direct;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (on_host(made[i])) {
      direct.emplace_back(entries[i].source, static_cast<float*>(made[i]->data));
      continue;
    }
    // A copy outside host memory cannot be written through a pointer, so its values go into a
    // temporary and are uploaded.
    std::vector<float> dst(static_cast<size_t>(ggml_nelements(entries[i].source)));
    tensor_to_f32(entries[i].source, dst.data());
    ggml_backend_tensor_set(made[i], dst.data(), 0, dst.size() * sizeof(float));
  }
  tensors_to_f32(direct);
  // Switched only after the conversions, so every earlier return leaves the model on its source
  // tensors.
  for (size_t i = 0; i < entries.size(); ++i) *entries[i].where = made[i];
  out_buffer = std::move(buf);
  out_ctx = std::move(ctx);
  log_printf(TRANSCRIBE_LOG_LEVEL_INFO, lines.done, who, entries.size());
  return TRANSCRIBE_STATUS_OK;
}

// Gives each slot a copy of the same type and shape in one new buffer. `fill` may write some
// copies itself and returns one flag per slot, in the order of `slots`; the copy loop skips those
// marked true. Without `fill` all are copied byte for byte.
transcribe_status own_copies(ggml_backend_t backend, const std::vector<ggml_tensor**>& slots, ContextPtr& out_ctx,
                             BufferPtr& out_buffer, const CopyFill& fill) {
  if (backend == nullptr || slots.empty()) return TRANSCRIBE_STATUS_OK;
  ggml_init_params ip{ggml_tensor_overhead() * slots.size() + 256, nullptr, true};
  ContextPtr ctx(ggml_init(ip));
  if (ctx == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  std::vector<ggml_tensor*> made;
  for (ggml_tensor** slot : slots) {
    ggml_tensor* t = ggml_dup_tensor(ctx.get(), *slot);
    if (t == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_set_name(t, ggml_get_name(*slot));
    made.push_back(t);
  }
  BufferPtr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  if (buf == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  backend::hold_weights(buf.get());
  // The old pointers are set aside for `fill` and the copy loop, since the slots are overwritten
  // at the end.
  std::vector<const ggml_tensor*> sources;
  for (ggml_tensor** slot : slots) sources.push_back(*slot);
  const std::vector<bool> filled = fill ? fill(sources, made) : std::vector<bool>(slots.size(), false);
  parallel_for(slots.size(), [&](size_t i) {
    const ggml_tensor* from = sources[i];
    if (filled[i]) return;
    if (on_host(from) && on_host(made[i])) {
      std::memcpy(made[i]->data, from->data, ggml_nbytes(from));
      return;
    }
    std::vector<uint8_t> bytes(ggml_nbytes(from));
    ggml_backend_tensor_get(from, bytes.data(), 0, bytes.size());
    ggml_backend_tensor_set(made[i], bytes.data(), 0, bytes.size());
  });
  for (size_t i = 0; i < slots.size(); ++i) *slots[i] = made[i];
  out_buffer = std::move(buf);
  out_ctx = std::move(ctx);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status promote_conv_pw_f16(const backend::BackendSelection& selection, const std::vector<PromoteEntry>& entries,
                                      const char* who, ContextPtr& out_ctx, BufferPtr& out_buffer) {
  // Any other kind returns OK with the entries and both outputs untouched.
  if (selection.primary_kind != 1) return TRANSCRIBE_STATUS_OK;
  // These are printf formats that must match the arguments promote_to_f32 passes: `who` for the
  // first two, `who` and then a size_t count for the third.
  static const PromoteLines lines{"%s: conv_pw f32 promotion buffer alloc failed",
                                  "%s: no f16 to_float trait — skipping conv pw promotion",
                                  "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend"};
  return promote_to_f32(selection.primary, GGML_TYPE_F16, entries, lines, who, out_ctx, out_buffer);
}

}  // namespace transcribe
