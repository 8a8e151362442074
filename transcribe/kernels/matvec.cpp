#include "kernels/matvec.hpp"
#include "kernels/q8_gemm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "core/avx2_parts.hpp"
#include "core/backend.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/cpu_path.hpp"
#include "kernels/q8_groups.hpp"

// Everything that passes a vector is inlined into the kernels below.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace transcribe::graph {
namespace {

// An activation row quantised as the Q8_0 kernels read it: one float scale and
// 32 bytes per block.
struct QuantRow {
    std::vector<int8_t> q;
    std::vector<float> d;
};

float half_to_float(const uint8_t* p) {
    ggml_fp16_t h;
    std::memcpy(&h, p, sizeof h);
    return ggml_fp16_to_fp32(h);
}

void quantise_row(const float* x, int64_t K, QuantRow& out) {
    const int64_t nb = K / kQ8Block;
    out.q.resize(static_cast<size_t>(K));
    out.d.resize(static_cast<size_t>(nb));
    q8_quantise_blocks(x, nb, out.q.data(), out.d.data());
}

// ---- Portable kernels: one weight row at a time.

float dot_f32_portable(const uint8_t* w, const float* x, int64_t K) {
    const float* wf = reinterpret_cast<const float*>(w);
    float s = 0.0f;
    for (int64_t k = 0; k < K; ++k) s += wf[k] * x[k];
    return s;
}

float dot_f16_portable(const uint8_t* w, const float* x, int64_t K) {
    float s = 0.0f;
    for (int64_t k = 0; k < K; ++k) s += half_to_float(w + 2 * k) * x[k];
    return s;
}

float dot_q8_portable(const uint8_t* w, const QuantRow& x, int64_t K) {
    float s = 0.0f;
    for (int64_t b = 0; b < K / kQ8Block; ++b) {
        const uint8_t* blk = w + b * kQ8Bytes;
        const int8_t* qs = reinterpret_cast<const int8_t*>(blk + sizeof(uint16_t));
        int32_t acc = 0;
        for (int64_t i = 0; i < kQ8Block; ++i) acc += qs[i] * x.q[b * kQ8Block + i];
        s += static_cast<float>(acc) * half_to_float(blk) * x.d[b];
    }
    return s;
}

#if defined(__x86_64__)
using avx2::hsum;

// Rows read side by side from this many runs of a thread's range: on one
// thread a single run of rows reads at 16-18 GB/s, however far ahead it asks
// for its lines, where four runs far apart read at 24-28 (the hardware
// prefetcher follows each; asking ahead in software then only slows it).
constexpr int kStreams = 4;

using avx2::load8;

// R runs of len rows of an F16 or F32 weight (stride ld bytes) from row `from`
// against x, one row of each run a pass, 32 columns at a time in two
// accumulators per row.
template <bool Half, int R>
__attribute__((target("avx2,fma,f16c"))) void wide_runs(const uint8_t* w, size_t ld, const float* x, int64_t K,
                                                       int64_t from, int64_t len, float* y) {
    constexpr size_t es = Half ? 2 : 4;
    const int64_t K32 = K / 32 * 32, K8 = K / 8 * 8;
    for (int64_t i = 0; i < len; ++i) {
        const uint8_t* row[R];
        for (int r = 0; r < R; ++r) row[r] = w + (from + r * len + i) * ld;
        __m256 a0[R], a1[R];
        for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
        int64_t k = 0;
        for (; k < K32; k += 32) {
            const __m256 x0 = _mm256_loadu_ps(x + k), x1 = _mm256_loadu_ps(x + k + 8),
                         x2 = _mm256_loadu_ps(x + k + 16), x3 = _mm256_loadu_ps(x + k + 24);
            for (int r = 0; r < R; ++r) {
                const uint8_t* p = row[r] + k * es;
                a0[r] = _mm256_fmadd_ps(load8<Half>(p), x0, a0[r]);
                a1[r] = _mm256_fmadd_ps(load8<Half>(p + 8 * es), x1, a1[r]);
                a0[r] = _mm256_fmadd_ps(load8<Half>(p + 16 * es), x2, a0[r]);
                a1[r] = _mm256_fmadd_ps(load8<Half>(p + 24 * es), x3, a1[r]);
            }
        }
        for (; k < K8; k += 8) {
            const __m256 xv = _mm256_loadu_ps(x + k);
            for (int r = 0; r < R; ++r) a0[r] = _mm256_fmadd_ps(load8<Half>(row[r] + k * es), xv, a0[r]);
        }
        for (int r = 0; r < R; ++r) {
            float s = hsum(_mm256_add_ps(a0[r], a1[r]));
            for (int64_t j = k; j < K; ++j)
                s += (Half ? half_to_float(row[r] + j * es) : *reinterpret_cast<const float*>(row[r] + j * es)) * x[j];
            y[from + r * len + i] = s;
        }
    }
}

// Rows [from, to) of an F16 or F32 weight (stride ld bytes) against x: the
// range cut into kStreams runs, one row of each run a pass, 32 columns at a
// time in two accumulators per row; the rows the cut leaves over go one at a
// time at the end.
template <bool Half>
void rows_wide(const uint8_t* w, size_t ld, const float* x, int64_t K, int64_t from, int64_t to, float* y) {
    const int64_t len = (to - from) / kStreams;
    wide_runs<Half, kStreams>(w, ld, x, K, from, len, y);
    wide_runs<Half, 1>(w, ld, x, K, from + kStreams * len, to - from - kStreams * len, y);
}

// One Q8_0 block of a weight row against the activation's quantised block
// xv, scaled by both scales (dx the activation's) into acc: the byte products
// summed in integers (signs moved onto the activation, as the
// unsigned-by-signed multiply wants), then scaled as floats.
__attribute__((target("avx2,fma,f16c"))) inline __m256 q8_block(const uint8_t* blk, __m256i xv, float dx,
                                                                __m256i ones, __m256 acc) {
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + sizeof(uint16_t)));
    const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(xv, wv));
    const __m256 p = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
    uint16_t h;
    std::memcpy(&h, blk, sizeof h);
    return _mm256_fmadd_ps(p, _mm256_set1_ps(_cvtsh_ss(h) * dx), acc);
}

__attribute__((target("avx2"))) inline __m256i q8_x(const QuantRow& x, int64_t b) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q.data() + b * kQ8Block));
}

// R runs of len rows of a Q8_0 weight, as wide_runs reads them; blocks two at
// a time, even and odd ones into their own sums.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void q8_runs(const uint8_t* w, size_t ld, const QuantRow& x, int64_t K,
                                                     int64_t from, int64_t len, float* y) {
    const __m256i ones = _mm256_set1_epi16(1);
    const int64_t nb = K / kQ8Block, nb2 = nb / 2 * 2;
    for (int64_t i = 0; i < len; ++i) {
        const uint8_t* row[R];
        for (int r = 0; r < R; ++r) row[r] = w + (from + r * len + i) * ld;
        __m256 a0[R], a1[R];
        for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
        int64_t b = 0;
        for (; b < nb2; b += 2) {
            const __m256i x0 = q8_x(x, b), x1 = q8_x(x, b + 1);
            const float d0 = x.d[b], d1 = x.d[b + 1];
            for (int r = 0; r < R; ++r) {
                const uint8_t* blk = row[r] + b * kQ8Bytes;
                a0[r] = q8_block(blk, x0, d0, ones, a0[r]);
                a1[r] = q8_block(blk + kQ8Bytes, x1, d1, ones, a1[r]);
            }
        }
        if (b < nb) {
            const __m256i x0 = q8_x(x, b);
            for (int r = 0; r < R; ++r) a0[r] = q8_block(row[r] + b * kQ8Bytes, x0, x.d[b], ones, a0[r]);
        }
        for (int r = 0; r < R; ++r) y[from + r * len + i] = hsum(_mm256_add_ps(a0[r], a1[r]));
    }
}

// Rows [from, to) of a Q8_0 weight against a quantised activation, cut into
// runs as rows_wide's are.
void rows_q8(const uint8_t* w, size_t ld, const QuantRow& x, int64_t K, int64_t from, int64_t to, float* y) {
    const int64_t len = (to - from) / kStreams;
    q8_runs<kStreams>(w, ld, x, K, from, len, y);
    q8_runs<1>(w, ld, x, K, from + kStreams * len, to - from - kStreams * len, y);
}
#endif

// Rows [from, to) of w against one activation row into y.
void rows_range(const ggml_tensor* w, const float* x, const QuantRow& xq, int64_t from, int64_t to, float* y) {
    const int64_t K = w->ne[0];
    const size_t ld = w->nb[1];
    const uint8_t* base = static_cast<const uint8_t*>(w->data);
#if defined(__x86_64__)
    if (kernel_avx2()) {
        switch (w->type) {
            case GGML_TYPE_F16: rows_wide<true>(base, ld, x, K, from, to, y); break;
            case GGML_TYPE_F32: rows_wide<false>(base, ld, x, K, from, to, y); break;
            default: rows_q8(base, ld, xq, K, from, to, y); break;
        }
        return;
    }
#endif
    for (int64_t n = from; n < to; ++n) {
        const uint8_t* p = base + n * ld;
        switch (w->type) {
            case GGML_TYPE_F16: y[n] = dot_f16_portable(p, x, K); break;
            case GGML_TYPE_F32: y[n] = dot_f32_portable(p, x, K); break;
            default: y[n] = dot_q8_portable(p, xq, K); break;
        }
    }
}

const float* row_of(const ggml_tensor* t, int64_t i) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1]);
}

float* row_of(ggml_tensor* t, int64_t i) { return reinterpret_cast<float*>(static_cast<char*>(t->data) + i * t->nb[1]); }

void add_bias(const ggml_tensor* b, int64_t from, int64_t to, float* y) {
    if (b == nullptr) return;
    const float* bv = static_cast<const float*>(b->data);
    for (int64_t n = from; n < to; ++n) y[n] += bv[n];
}

// Weight bytes a thread reads for every activation row before going on, where
// there are several rows: they stay in the core's own cache meanwhile.
constexpr size_t kGroupChunkBytes = 128 * 1024;

// matvec_op for a grouped Q8_0 weight, any number of activation rows: each
// thread takes a run of whole groups, two at a time (a cache line of the
// result); the last also takes the rows past the last group, in ggml's layout.
void grouped_op(ggml_tensor* dst, int ith, int nth) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t N = w->ne[1], K = w->ne[0], nb = K / kQ8Block, G = N / kGroupRows, T = x->ne[1];
    const int64_t per = ((G + nth - 1) / nth + 1) / 2 * 2;
    const int64_t from = std::min(G, per * ith), to = std::min(G, from + per);
    const bool tail = ith == nth - 1 && G * kGroupRows < N;
    if (from >= to && !tail) return;
    thread_local std::vector<QuantRow> xs;
    if (xs.size() < static_cast<size_t>(T)) xs.resize(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) quantise_row(row_of(x, t), K, xs[static_cast<size_t>(t)]);
    const auto* base = static_cast<const uint8_t*>(w->data);
    const int64_t chunk =
        T == 1 ? std::max<int64_t>(1, to - from)
               : std::max<int64_t>(4, static_cast<int64_t>(kGroupChunkBytes / (kGroupRows * w->nb[1])));
    for (int64_t c = from; c < to; c += chunk)
        for (int64_t t = 0; t < T; ++t) {
            const QuantRow& xq = xs[static_cast<size_t>(t)];
            grouped_sums(base, nb, xq.q.data(), xq.d.data(), c, std::min(to, c + chunk), row_of(dst, t));
        }
    for (int64_t t = 0; t < T; ++t) {
        float* y = row_of(dst, t);
        add_bias(b, from * kGroupRows, to * kGroupRows, y);
        if (!tail) continue;
        rows_range(w, row_of(x, t), xs[static_cast<size_t>(t)], G * kGroupRows, N, y);
        add_bias(b, G * kGroupRows, N, y);
    }
}

// Each thread takes one run of the weight's rows (whole cache lines of the
// result) for every activation row; Q8_0 activations are quantised by each
// thread for itself, which costs less than waiting for one another.
void matvec_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    if (q8_grouped(w)) {
        grouped_op(dst, ith, nth);
        return;
    }
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t N = w->ne[1], K = w->ne[0];
    const int64_t per = ((N + nth - 1) / nth + 15) / 16 * 16;
    const int64_t from = std::min(N, per * ith), to = std::min(N, from + per);
    if (from >= to) return;
    thread_local QuantRow xq;
    for (int64_t t = 0; t < x->ne[1]; ++t) {
        const float* xr = row_of(x, t);
        float* y = row_of(dst, t);
        if (w->type == GGML_TYPE_Q8_0) quantise_row(xr, K, xq);
        rows_range(w, xr, xq, from, to, y);
        add_bias(b, from, to, y);
    }
}

[[maybe_unused]] const bool counted = backend::set_custom_work(matvec_op, product_work);

}  // namespace

bool matvec_fits(const ggml_tensor* w, const ggml_tensor* x) {
    if (w == nullptr || x == nullptr || !in_host_memory(w)) return false;
    if (q8_grouped(w))
        return x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && x->ne[2] == 1 && x->ne[3] == 1 &&
               x->nb[0] == sizeof(float) && x->nb[1] % sizeof(float) == 0;
    if (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_Q8_0) return false;
    if (w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != ggml_type_size(w->type)) return false;
    if (w->type == GGML_TYPE_Q8_0 && w->ne[0] % kQ8Block != 0) return false;
    return x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && x->ne[1] <= kMatvecMaxRows && x->ne[2] == 1 &&
           x->ne[3] == 1 && x->nb[0] == sizeof(float) && x->nb[1] % sizeof(float) == 0;
}

ggml_tensor* matvec_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return product_node(ctx, w, b, x, matvec_op);
}

ggml_tensor* grouped_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    if (matvec_fits(w, x)) return matvec_linear(ctx, w, b, x);
    ggml_tensor* flat = ggml_reshape_2d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), x->ne[0],
                                        ggml_nelements(x) / x->ne[0]);
    return ggml_reshape_4d(ctx, matvec_linear(ctx, w, b, flat), w->ne[1], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    if (q8_grouped(w)) return grouped_linear(ctx, w, b, x);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* step_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return matvec_fits(w, x) ? matvec_linear(ctx, w, b, x) : weight_product(ctx, w, b, x);
}

}  // namespace transcribe::graph
