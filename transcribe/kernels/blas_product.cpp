#include "kernels/blas_product.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/avx2_parts.hpp"
#include "core/backend.hpp"
#include "kernels/cpu_path.hpp"
#include "kernels/f16_gemm.hpp"
#include "kernels/matvec.hpp"
#include "kernels/product_tiles.hpp"
#include "kernels/q8_gemm.hpp"
#include "kernels/q8_groups.hpp"
#include "kernels/q8_linear.hpp"
#include "platform/blas.hpp"
#include "platform/dnnl.hpp"

namespace transcribe::graph {
namespace {

std::atomic<bool> openblas_only{false};

// Each kind of call goes to the library that tests/kernels/dnnl_bench.cpp found
// the faster at one thread on an AVX2 CPU, on the tiles of real shapes:
// oneDNN for a weight's tiles of up to 768 inputs (Whisper small's q, k, v,
// out and fc1 took 0.97-0.98 of OpenBLAS's time, Parakeet's 128-wide position
// scores 0.81-0.84) but not of more (fc2's 3072, Parakeet's 1024 and 4096:
// 1.01-1.05), and for attention's scores unless they are added to a bias
// (Whisper's: 0.80; Parakeet's over their position scores: 0.98-1.10). The
// values' product stays on OpenBLAS: oneDNN's time there swings from run to
// run with where the buffers fall (0.89-1.04 of OpenBLAS's for Whisper's,
// 0.91-2.2 for Parakeet's, whose value rows lie 4 KiB apart).
// Where oneDNN runs AVX-512 (Debian's OpenBLAS 0.3.21 takes its Haswell
// kernels there), it took 0.51-0.62 of OpenBLAS's time on every weight's tiles
// and 0.51-0.63 on the values' products (an AMD EPYC with AVX-512 BF16), so it
// takes those too; scores added to a bias stay as above (100 rows: 1.33).
// OpenBLAS also takes any call oneDNN makes no product for.
enum class Call { weight, scores, values };
constexpr int32_t kDnnlMaxInputs = 768;

bool through_dnnl(Call call, int32_t k, float beta) {
    if (openblas_only.load(std::memory_order_relaxed)) return false;
    switch (call) {
        case Call::weight: return k <= kDnnlMaxInputs || platform::dnnl_avx512();
        case Call::scores: return beta == 0.0f;
        case Call::values: return platform::dnnl_avx512();
    }
    return false;
}

void gemm(Call call, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha, const float* a, int32_t lda,
          const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
    if (through_dnnl(call, k, beta) &&
        platform::dnnl_sgemm_row_major(false, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc))
        return;
    platform::sgemm_row_major(false, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// A BF16 weight against the activation rounded to BF16 per tile, in the CPU's
// BF16 dot products (as ggml's own op rounds it), where there are such
// products; elsewhere oneDNN would emulate them, slower than widening. False
// where the tile is to be widened instead.
bool bf16_tile(const ggml_tensor* w, int64_t n0, int64_t cols, const float* xs, int64_t ldx, int64_t rows, float* ds,
               int64_t ldy) {
    const int64_t K = w->ne[0];
    thread_local std::vector<ggml_bf16_t> xb;
    if (xb.size() < static_cast<size_t>(rows * K)) xb.resize(static_cast<size_t>(rows * K));
    for (int64_t t = 0; t < rows; ++t) ggml_fp32_to_bf16_row(xs + t * ldx, xb.data() + t * K, K);
    const auto* ws = reinterpret_cast<const uint16_t*>(static_cast<const char*>(w->data) + n0 * w->nb[1]);
    return platform::dnnl_bf16_gemm_row_major(false, true, static_cast<int32_t>(rows), static_cast<int32_t>(cols),
                                              static_cast<int32_t>(K), 1.0f, reinterpret_cast<const uint16_t*>(xb.data()),
                                              static_cast<int32_t>(K), ws,
                                              static_cast<int32_t>(w->nb[1] / sizeof(ggml_bf16_t)), 0.0f, ds,
                                              static_cast<int32_t>(ldy));
}

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) void widen_f16c(const ggml_fp16_t* src, float* dst, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    ggml_fp16_to_fp32_row(src + i, dst + i, n - i);
}
#endif

void widen(const ggml_fp16_t* src, float* dst, int64_t n) {
#if defined(__x86_64__)
    if (kernel_cpu().f16c) return widen_f16c(src, dst, n);
#endif
    ggml_fp16_to_fp32_row(src, dst, n);
}

// The weight types widened to F32 a tile at a time: those the model converter
// writes. Left to ggml's kernels for the block types (and its attention, which
// went with them), a one-thread Whisper base Q8_0 encoder took 1.5 times
// sgemm's time per FLOP; widened, 1.24.
bool widened_type(ggml_type t) {
    return t == GGML_TYPE_F16 || t == GGML_TYPE_BF16 || t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q5_0 ||
           t == GGML_TYPE_Q4_0;
}

// A block-type weight is widened whole for each product, which pays only where
// enough rows share it: Parakeet's Q8_0 encoder on short clips (some 50 rows a
// product) ran 10-20 % slower widened than on ggml's own kernels.
constexpr int64_t kBlockTypeMinRows = 256;
// A Q8_0 weight in integers is packed per call instead, which pays sooner:
// Parakeet's 1024 x 4096 product at 32 rows took 0.67-0.79 of ggml's time at
// one thread, at 16 0.71-0.86.
constexpr int64_t kQ8MinRows = 32;

// Row `row` of a widened-type weight as n floats.
void widen_row(const ggml_tensor* w, int64_t row, float* dst) {
    const void* src = static_cast<const char*>(w->data) + row * w->nb[1];
    if (w->type == GGML_TYPE_F16) return widen(static_cast<const ggml_fp16_t*>(src), dst, w->ne[0]);
    ggml_get_type_traits(w->type)->to_float(src, dst, w->ne[0]);
}

// Features [n0, n0 + cols) of an F16, BF16 or F32 weight read as stored (f16_gemm.hpp).
void stored_tile(const ggml_tensor* w, int64_t n0, int64_t cols, const float* xs, int64_t ldx, int64_t rows,
                 float* ds, int64_t ldy) {
    const char* rows_of_w = static_cast<const char*>(w->data) + n0 * w->nb[1];
    const int64_t K = w->ne[0];
    const int64_t ldw = static_cast<int64_t>(w->nb[1] / ggml_type_size(w->type));
    if (w->type == GGML_TYPE_F16)
        return f16_gemm_tile(reinterpret_cast<const ggml_fp16_t*>(rows_of_w), ldw, K, cols, xs, ldx, rows, ds, ldy);
    if (w->type == GGML_TYPE_BF16)
        return bf16_gemm_tile(reinterpret_cast<const ggml_bf16_t*>(rows_of_w), ldw, K, cols, xs, ldx, rows, ds, ldy);
    f32_gemm_tile(reinterpret_cast<const float*>(rows_of_w), ldw, K, cols, xs, ldx, rows, ds, ldy);
}

// dst = w · x (+ b): args are w, x and, when there is one, b. Thread ith of nth
// computes its share of the tiles: a tile of an F16 or F32 weight against few
// rows as the weight is stored (f16_gemm.hpp), one of a block-type or other F16
// weight from its own widened copy of that tile's rows.
void blas_linear_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t K = w->ne[0], N = w->ne[1], T = x->ne[1], B2 = x->ne[2];
    if (N == 0 || T == 0) return;
    const bool wide_rows = widened_type(w->type);
    // An F16 or BF16 weight is read as stored, with no widened copy for the library to pack again.
    const bool f16_direct = w->type == GGML_TYPE_F16 && w->ne[2] == 1 && T <= kF16Rows && f16_gemm_usable();
    const bool bf16_direct = w->type == GGML_TYPE_BF16 && w->ne[2] == 1 && T <= kF16Rows && f16_gemm_usable();
    const bool f32_direct = w->type == GGML_TYPE_F32 && w->ne[2] == 1 && T <= kFewRows && f16_gemm_usable();
    const bool taken = f16_direct || bf16_direct || f32_direct;
    const bool bf16_native = w->type == GGML_TYPE_BF16 && w->ne[2] == 1 && !taken && kernel_cpu().avx512_bf16 &&
                             platform::dnnl_bf16_native() && !openblas_only.load(std::memory_order_relaxed);
    const Tiles tiles = taken ? taken_tiles_of(T, N, B2 * x->ne[3]) : tiles_of(T, N, B2 * x->ne[3]);
    // A share fixed beforehand where a thread widens or packs each of its ranges of features once.
    const auto [u0, u1] = taken ? Share{0, tiles.count()} : share_of(tiles.count(), ith, nth);
    TileQueue queue(dst);
    const int32_t ldw = wide_rows ? static_cast<int32_t>(K) : static_cast<int32_t>(w->nb[1] / sizeof(float));
    thread_local std::vector<float> wide;
    int64_t widened = -1;  // the tile of features now in `wide`
    for (int64_t u = taken ? queue.take() : u0; u < u1; u = taken ? queue.take() : u + 1) {
        const auto [ct, n0, cols, t0, rows, i2, xs, ds] = place_of(tiles, u, x, dst);
        if (taken) {
            stored_tile(w, n0, cols, xs, static_cast<int64_t>(x->nb[1] / sizeof(float)), rows, ds, N);
            add_bias(ds, rows, cols, N, b, n0);
            continue;
        }
        const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
        if (bf16_native && bf16_tile(w, n0, cols, xs, ldx, rows, ds, N)) {
            add_bias(ds, rows, cols, N, b, n0);
            continue;
        }
        const float* ws;
        if (w->ne[2] > 1) {  // a batched F32 left operand: one matrix per index of dimension 2
            ws = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + i2 * w->nb[2] + n0 * w->nb[1]);
        } else if (wide_rows) {
            if (widened != ct) {
                if (wide.size() < static_cast<size_t>(K * cols)) wide.resize(static_cast<size_t>(K * cols));
                for (int64_t n = 0; n < cols; ++n) widen_row(w, n0 + n, wide.data() + n * K);
                widened = ct;
            }
            ws = wide.data();
        } else {
            ws = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + n0 * w->nb[1]);
        }
        gemm(Call::weight, true, static_cast<int32_t>(rows), static_cast<int32_t>(cols), static_cast<int32_t>(K), 1.0f,
             xs, static_cast<int32_t>(ldx), ws, ldw, 0.0f, ds, static_cast<int32_t>(N));
        add_bias(ds, rows, cols, N, b, n0);
    }
    if (taken) queue.leave(nth);
}

// Each row of s [rows x n] (stride ld) to exp(v - max of the row); the row's sum goes to sums.
void exp_rows_generic(float* s, int64_t rows, int64_t n, int64_t ld, float* sums) {
    for (int64_t r = 0; r < rows; ++r) {
        float* row = s + r * ld;
        float m = row[0];
        for (int64_t j = 1; j < n; ++j) m = std::max(m, row[j]);
        if (m == -INFINITY) {  // every key hidden
            std::fill(row, row + n, 0.0f);
            sums[r] = 0;
            continue;
        }
        float sum = 0;
        for (int64_t j = 0; j < n; ++j) sum += row[j] = std::exp(row[j] - m);
        sums[r] = sum;
    }
}

#if defined(__x86_64__)
using avx2::exp_nonpositive;

__attribute__((target("avx2,fma"))) void exp_rows_avx2(float* s, int64_t rows, int64_t n, int64_t ld, float* sums) {
    for (int64_t r = 0; r < rows; ++r) {
        float* row = s + r * ld;
        const float m = avx2::max_of(row, n);
        if (m == -INFINITY) {  // every key hidden
            std::fill(row, row + n, 0.0f);
            sums[r] = 0;
            continue;
        }
        const __m256 mb = _mm256_set1_ps(m);
        __m256 sv = _mm256_setzero_ps();
        int64_t j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(row + j), mb));
            _mm256_storeu_ps(row + j, e);
            sv = _mm256_add_ps(sv, e);
        }
        float lanes[8];
        _mm256_storeu_ps(lanes, sv);
        double sum = 0;
        for (float l : lanes) sum += l;
        for (; j < n; ++j) sum += row[j] = std::exp(row[j] - m);
        sums[r] = static_cast<float>(sum);
    }
}
#endif

void exp_rows(float* s, int64_t rows, int64_t n, int64_t ld, float* sums) {
#if defined(__x86_64__)
    if (kernel_cpu().avx2 && kernel_cpu().fma) return exp_rows_avx2(s, rows, n, ld, sums);
#endif
    exp_rows_generic(s, rows, n, ld, sums);
}

const float* row_of(const ggml_tensor* t, int64_t i1, int64_t i2) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

// Query rows a block at a time, so that a block's scores stay in cache between
// the two products.
constexpr int64_t kQueryBlock = 128;

// Thread ith of nth computes its own share of the (head, query block) pairs.
void blas_attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* bias = dst->src[3];
    const float scale = scale_of(userdata);
    const int64_t hd = q->ne[0], Tq = q->ne[1], H = q->ne[2], Tk = k->ne[1];
    thread_local std::vector<float> scores, sums;
    scores.resize(static_cast<size_t>(kQueryBlock * Tk));
    sums.resize(static_cast<size_t>(kQueryBlock));
    const int32_t ldq = static_cast<int32_t>(q->nb[1] / sizeof(float));
    const int32_t ldk = static_cast<int32_t>(k->nb[1] / sizeof(float));
    const int32_t ldv = static_cast<int32_t>(v->nb[1] / sizeof(float));
    const int32_t ldd = static_cast<int32_t>(dst->nb[1] / sizeof(float));
    const int64_t blocks = (Tq + kQueryBlock - 1) / kQueryBlock;
    const auto [u0, u1] = share_of(H * blocks, ith, nth);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t h = u / blocks, t0 = u % blocks * kQueryBlock;
        const int32_t rows = static_cast<int32_t>(std::min(kQueryBlock, Tq - t0));
        if (bias != nullptr)
            for (int32_t r = 0; r < rows; ++r) {
                const float* b = row_of(bias, t0 + r, h);
                float* s = scores.data() + static_cast<int64_t>(r) * Tk;
                for (int64_t j = 0; j < Tk; ++j) s[j] = scale * b[j];
            }
        gemm(Call::scores, true, rows, static_cast<int32_t>(Tk), static_cast<int32_t>(hd), scale, row_of(q, t0, h), ldq,
             row_of(k, 0, h), ldk, bias != nullptr ? 1.0f : 0.0f, scores.data(), static_cast<int32_t>(Tk));
        exp_rows(scores.data(), rows, Tk, Tk, sums.data());
        float* out = static_cast<float*>(dst->data) + t0 * ldd + h * hd;
        gemm(Call::values, false, rows, static_cast<int32_t>(hd), static_cast<int32_t>(Tk), 1.0f, scores.data(),
             static_cast<int32_t>(Tk), row_of(v, 0, h), ldv, 0.0f, out, ldd);
        for (int32_t r = 0; r < rows; ++r) {
            // A row whose keys are all hidden attends to nothing, as ggml's flash attention has it.
            const float inv = sums[r] > 0 ? 1.0f / sums[r] : 0.0f;
            for (int64_t d = 0; d < hd; ++d) out[r * ldd + d] *= inv;
        }
    }
}

}  // namespace

void force_openblas_products(bool on) { openblas_only.store(on, std::memory_order_relaxed); }

bool blas_batched_fits(const ggml_tensor* a, const ggml_tensor* b) {
    if (a == nullptr || b == nullptr || a->type != GGML_TYPE_F32 || a->nb[0] != sizeof(float) || a->ne[3] != 1 ||
        a->nb[1] % sizeof(float) != 0 || a->ne[2] != b->ne[2])
        return false;
    return b->type == GGML_TYPE_F32 && b->ne[0] == a->ne[0] && b->nb[0] == sizeof(float) &&
           b->nb[1] % sizeof(float) == 0;
}

ggml_tensor* linear_through(bool blas, ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return blas && blas_product_fits(w, x) ? blas_linear(ctx, w, b, x) : weight_product(ctx, w, b, x);
}

bool blas_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* bias) {
    auto rows_fit = [](const ggml_tensor* t) {
        return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1 &&
               t->nb[1] % sizeof(float) == 0;
    };
    if (!rows_fit(q) || !rows_fit(k) || !rows_fit(v) || (bias != nullptr && !rows_fit(bias))) return false;
    const bool bias_fits =
        bias == nullptr || (bias->ne[0] == k->ne[1] && bias->ne[1] == q->ne[1] && bias->ne[2] == q->ne[2]);
    return bias_fits && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[2] == q->ne[2] &&
           v->ne[2] == q->ne[2] && v->ne[1] == k->ne[1];
}

ggml_tensor* blas_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            ggml_tensor* bias) {
    ggml_tensor* args[4] = {q, k, v, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[2], q->ne[1], 1, 1, args, bias != nullptr ? 4 : 3,
                          blas_attention_op, GGML_N_TASKS_MAX, scale_data(scale));
}

double product_work(const ggml_tensor* node) {
    return static_cast<double>(ggml_nelements(node)) * static_cast<double>(node->src[0]->ne[0]);
}

double attention_work(const ggml_tensor* node) {
    return 2.0 * static_cast<double>(ggml_nelements(node)) * static_cast<double>(node->src[1]->ne[1]);
}

namespace {
[[maybe_unused]] const bool counted = backend::set_custom_work(blas_linear_op, product_work) &&
                                      backend::set_custom_work(blas_attention_op, attention_work);
}  // namespace

bool in_host_memory(const ggml_tensor* t) {
    // A view made while building (a reshaped weight) gets its buffer only when the graph is allocated;
    // a tensor of a context that holds its own data has none at all.
    const ggml_tensor* owner = t->view_src != nullptr ? t->view_src : t;
    return owner->buffer != nullptr ? ggml_backend_buffer_is_host(owner->buffer) : owner->data != nullptr;
}

bool blas_product_fits(const ggml_tensor* w, const ggml_tensor* x) {
    if (w == nullptr || x == nullptr || !in_host_memory(w)) return false;
    if (w->type != GGML_TYPE_F32 && !widened_type(w->type)) return false;
    if (w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != ggml_type_size(w->type)) return false;
    if (w->type == GGML_TYPE_F32 && w->nb[1] % sizeof(float) != 0) return false;
    const bool integers = w->type == GGML_TYPE_Q8_0 && q8_gemm_usable();
    // A grouped weight is read in integers where it lies, packing nothing, against any rows; no
    // widening reads its layout.
    if (q8_grouped(w) && !integers) return false;
    if (ggml_is_quantized(w->type) && !q8_grouped(w) &&
        ggml_nrows(x) < (integers ? kQ8MinRows : kBlockTypeMinRows))
        return false;
    return x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && x->nb[0] == sizeof(float) &&
           x->nb[1] % sizeof(float) == 0;
}

void* scale_data(float scale) {
    void* userdata = nullptr;
    std::memcpy(&userdata, &scale, sizeof scale);
    return userdata;
}

float scale_of(void* userdata) {
    float scale;
    std::memcpy(&scale, &userdata, sizeof scale);
    return scale;
}

ggml_tensor* product_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, ggml_custom_op_t op) {
    const bool fused_bias = b != nullptr && b->type == GGML_TYPE_F32 && ggml_nelements(b) == w->ne[1] &&
                            ggml_is_contiguous(b) && in_host_memory(b);
    ggml_tensor* args[3] = {w, x, fused_bias ? b : nullptr};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                                    fused_bias ? 3 : 2, op, GGML_N_TASKS_MAX, nullptr);
    return b != nullptr && !fused_bias ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* blas_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    if (q8_grouped(w) && !q8_gemm_usable()) return grouped_linear(ctx, w, b, x);
    if (w->type == GGML_TYPE_Q8_0 && w->ne[2] == 1 && q8_gemm_usable()) return q8_linear(ctx, w, b, x);
    return product_node(ctx, w, b, x, blas_linear_op);
}

}  // namespace transcribe::graph
