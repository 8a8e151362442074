#include "kernels/gelu.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <immintrin.h>

#include "kernels/cpu_path.hpp"

namespace transcribe::graph {
namespace {

// Four lanes of doubles and their 64-bit patterns; the float lanes they come from.
typedef double D4 __attribute__((vector_size(32)));
typedef int64_t L4 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));

// Everything that passes a D4 is inlined into the one entry below.
#pragma GCC diagnostic ignored "-Wpsabi"

// Each step below works on kLanes independent vectors at once, so that the
// long chains of the two series overlap instead of waiting on each other.
constexpr int kLanes = 4;
struct V {
    D4 v[kLanes];
};

// exp(y) for y in [-745, 0]: y = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by its
// series to r^8 (the rest is below 3e-10 of it), times 2^n from its bits.
__attribute__((always_inline)) inline V exp_nonpositive(const V& y) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2Hi = 0.6931471803691238;  // its low bits zero, so n * kLn2Hi is exact
    constexpr double kLn2Lo = 1.9082149292705877e-10;
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    constexpr double kC[] = {1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320};
    V k, r, p, out;
    for (int j = 0; j < kLanes; ++j) {
        k.v[j] = y.v[j] * kLog2e + kRound;
        const D4 n = k.v[j] - kRound;
        r.v[j] = (y.v[j] - n * kLn2Hi) - n * kLn2Lo;
        p.v[j] = D4{} + kC[8];
    }
    for (int i = 7; i >= 0; --i)
        for (int j = 0; j < kLanes; ++j) p.v[j] = p.v[j] * r.v[j] + kC[i];
    for (int j = 0; j < kLanes; ++j) {
        const L4 bits = (std::bit_cast<L4>(k.v[j]) - std::bit_cast<int64_t>(kRound) + 1023) << 52;
        out.v[j] = p.v[j] * std::bit_cast<D4>(bits);
    }
    return out;
}

// gelu(x) = x Phi(x), Phi(x) = erfc(-x / sqrt 2) / 2. With z = |x| / sqrt 2,
// erfc(z) = t exp(-z^2 + P(t)), t = 1 / (1 + z / 2), and P a degree-10 fit of
// ours, within 6e-9 of erfc's relative value for z in [0, 10]. The formula keeps
// its relative accuracy where erfc is tiny, so Phi of a negative x is as
// accurate as of a positive one; z^2 = x^2 / 2 is exact in double.
// in and out hold 4 * kLanes floats.
__attribute__((always_inline)) inline void gelu_block(const float* in, float* out) {
    static constexpr double kP[] = {
        -1.2655730355466186, 1.0016934588853084,  0.3545352534390351,  0.22486310680926275,
        -0.7055890465400703, 1.6445282717115195,  -3.5039486165458347, 4.176559229817844,
        -2.740750046357641,  0.9519156796485624,  -0.13823424962155578,
    };
    constexpr double kBound = 14.5;  // past it |gelu| is below the smallest float
    V x, ax, t, p, y;
    for (int j = 0; j < kLanes; ++j) {
        F4 f;
        std::memcpy(&f, in + 4 * j, sizeof f);
        x.v[j] = __builtin_convertvector(f, D4);
        const D4 a = x.v[j] < 0.0 ? -x.v[j] : x.v[j];
        ax.v[j] = a < kBound ? a : D4{} + kBound;  // NaN stays NaN
        t.v[j] = 1.0 / (1.0 + ax.v[j] * 0.35355339059327373);  // 1 + z / 2
        p.v[j] = D4{} + kP[10];
    }
    for (int i = 9; i >= 0; --i)
        for (int j = 0; j < kLanes; ++j) p.v[j] = p.v[j] * t.v[j] + kP[i];
    for (int j = 0; j < kLanes; ++j) y.v[j] = p.v[j] - 0.5 * ax.v[j] * ax.v[j];
    const V e = exp_nonpositive(y);
    for (int j = 0; j < kLanes; ++j) {
        const D4 half = 0.5 * t.v[j] * e.v[j];  // erfc(z) / 2
        const D4 phi = x.v[j] < 0.0 ? half : 1.0 - half;
        const D4 g = x.v[j] < -kBound ? D4{} - 0.0 : x.v[j] * phi;
        const F4 f = __builtin_convertvector(g, F4);
        std::memcpy(out + 4 * j, &f, sizeof f);
    }
}

// The same steps with AVX2 and fused multiply-adds, four lanes of doubles at a
// time, kLanes of them at once.
__attribute__((target("avx2,fma"))) void gelu_block_avx2(const float* in, float* out) {
    static constexpr double kP[] = {
        -1.2655730355466186, 1.0016934588853084,  0.3545352534390351,  0.22486310680926275,
        -0.7055890465400703, 1.6445282717115195,  -3.5039486165458347, 4.176559229817844,
        -2.740750046357641,  0.9519156796485624,  -0.13823424962155578,
    };
    constexpr double kC[] = {1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320};
    const __m256d bound = _mm256_set1_pd(14.5), sign = _mm256_set1_pd(-0.0), one = _mm256_set1_pd(1.0);
    const __m256d round = _mm256_set1_pd(6755399441055744.0);
    __m256d x[kLanes], ax[kLanes], t[kLanes], p[kLanes], r[kLanes], k[kLanes];
    for (int j = 0; j < kLanes; ++j) {
        x[j] = _mm256_cvtps_pd(_mm_loadu_ps(in + 4 * j));
        // min keeps NaN when it is the first operand.
        ax[j] = _mm256_min_pd(_mm256_andnot_pd(sign, x[j]), bound);
        t[j] = _mm256_div_pd(one, _mm256_fmadd_pd(ax[j], _mm256_set1_pd(0.35355339059327373), one));
        p[j] = _mm256_set1_pd(kP[10]);
    }
    for (int i = 9; i >= 0; --i)
        for (int j = 0; j < kLanes; ++j) p[j] = _mm256_fmadd_pd(p[j], t[j], _mm256_set1_pd(kP[i]));
    for (int j = 0; j < kLanes; ++j) {
        const __m256d y = _mm256_fnmadd_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), ax[j]), ax[j], p[j]);
        k[j] = _mm256_fmadd_pd(y, _mm256_set1_pd(1.4426950408889634), round);
        const __m256d n = _mm256_sub_pd(k[j], round);
        r[j] = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.9082149292705877e-10),
                                _mm256_fnmadd_pd(n, _mm256_set1_pd(0.6931471803691238), y));
        p[j] = _mm256_set1_pd(kC[8]);
    }
    for (int i = 7; i >= 0; --i)
        for (int j = 0; j < kLanes; ++j) p[j] = _mm256_fmadd_pd(p[j], r[j], _mm256_set1_pd(kC[i]));
    for (int j = 0; j < kLanes; ++j) {
        const __m256i bits = _mm256_slli_epi64(
            _mm256_add_epi64(_mm256_sub_epi64(_mm256_castpd_si256(k[j]), _mm256_castpd_si256(round)),
                             _mm256_set1_epi64x(1023)),
            52);
        const __m256d half = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), t[j]),
                                           _mm256_mul_pd(p[j], _mm256_castsi256_pd(bits)));
        const __m256d neg = _mm256_cmp_pd(x[j], _mm256_setzero_pd(), _CMP_LT_OQ);
        const __m256d phi = _mm256_blendv_pd(_mm256_sub_pd(one, half), half, neg);
        const __m256d far = _mm256_cmp_pd(x[j], _mm256_sub_pd(_mm256_setzero_pd(), bound), _CMP_LT_OQ);
        const __m256d g = _mm256_blendv_pd(_mm256_mul_pd(x[j], phi), sign, far);
        _mm_storeu_ps(out + 4 * j, _mm256_cvtpd_ps(g));
    }
}

bool has_avx2_fma() {
    return kernel_cpu().avx2 && kernel_cpu().fma;
}

// Whole blocks, then a tail shorter than a block through the same lanes padded.
template <void (*Block)(const float*, float*)>
void gelu_span_with(const float* x, float* y, int64_t n) {
    constexpr int64_t kBlock = 4 * kLanes;
    int64_t i = 0;
    for (; i + kBlock <= n; i += kBlock) Block(x + i, y + i);
    if (i < n) {
        float in[kBlock] = {}, out[kBlock];
        std::copy(x + i, x + n, in);
        Block(in, out);
        std::copy(out, out + (n - i), y + i);
    }
}

void gelu_block_portable(const float* in, float* out) { gelu_block(in, out); }

void gelu_span(const float* x, float* y, int64_t n) {
    if (has_avx2_fma()) {
        gelu_span_with<gelu_block_avx2>(x, y, n);
    } else {
        gelu_span_with<gelu_block_portable>(x, y, n);
    }
}

// The threads share the values in runs of whole cache lines when both tensors
// are contiguous (a decoder step's one row included), else whole rows.
void gelu_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    if (ggml_is_contiguous(a) && ggml_is_contiguous(dst)) {
        const int64_t n = ggml_nelements(a);
        const int64_t per = (n + nth - 1) / nth;
        const int64_t step = (per + 15) / 16 * 16;
        const int64_t from = std::min(n, step * ith);
        const int64_t to = std::min(n, from + step);
        gelu_span(static_cast<const float*>(a->data) + from, static_cast<float*>(dst->data) + from, to - from);
        return;
    }
    const int64_t rows = ggml_nrows(a);
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t from = std::min(rows, per * ith);
    const int64_t to = std::min(rows, from + per);
    for (int64_t r = from; r < to; ++r) {
        const int64_t i1 = r % a->ne[1], i2 = (r / a->ne[1]) % a->ne[2], i3 = r / (a->ne[1] * a->ne[2]);
        const char* src = static_cast<const char*>(a->data) + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        char* out = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        gelu_span(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(out), a->ne[0]);
    }
}

}  // namespace

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
    // Rows of floats the operation reads in place; any other layout is ggml's.
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1(ctx, x, gelu_op, GGML_N_TASKS_MAX, nullptr);
}

void gelu_erf_values(const float* x, float* y, int64_t n) { gelu_span(x, y, n); }

void gelu_erf_values_portable(const float* x, float* y, int64_t n) { gelu_span_with<gelu_block_portable>(x, y, n); }

}  // namespace transcribe::graph
