#include "kernels/logit_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "core/avx2_parts.hpp"
#include "core/exp_parts.hpp"
#include "kernels/cpu_path.hpp"

namespace transcribe::logit_rows {
namespace {

using graph::kernel_avx2;
using graph::kernel_cpu;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool finite(float v) { return std::isfinite(v); }

// e^x for x <= 0, within a few ulps of expf and 0 below -87: 2^n times a
// polynomial in the rest. Branches and float comparisons (which may trap) are
// kept out, on the bits instead, so that a loop over it vectorises.
float exp_nonpositive(float x) {
    constexpr uint32_t kFloor = std::bit_cast<uint32_t>(-87.0f);
    const uint32_t xb = std::bit_cast<uint32_t>(x);
    x = std::bit_cast<float>(xb > kFloor ? kFloor : xb);
    namespace xp = exp_parts;
    const int32_t n = static_cast<int32_t>(x * xp::kLog2e - 0.5f);  // nearest, as x <= 0
    const float fn = static_cast<float>(n);
    const float r = (x - fn * xp::kLn2Hi) - fn * xp::kLn2Lo;
    float p = xp::kPoly[0];
    for (int i = 1; i < 6; ++i) p = p * r + xp::kPoly[i];
    return (p * r * r + r + 1.0f) * std::bit_cast<float>((n + 127) << 23);
}

bool finite_bits(uint32_t bits) { return (bits & 0x7f800000u) != 0x7f800000u; }

// Floats as integers of the same order; what is not finite below them all.
int32_t order_key(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    const int32_t i = static_cast<int32_t>(bits);
    const int32_t key = i ^ ((i >> 31) & 0x7fffffff);
    return finite_bits(bits) ? key : std::numeric_limits<int32_t>::min();
}

float from_order_key(int32_t key) { return std::bit_cast<float>(key ^ ((key >> 31) & 0x7fffffff)); }

// The passes below are plain loops that the compiler puts in vector lanes, each
// compiled twice, for AVX2 and for any x86-64, and the copy taken where it runs.
template <auto Pass, class... A>
__attribute__((target("avx2"))) auto pass_avx2(A... a) {
    return Pass(a...);
}
template <auto Pass, class... A>
auto pass_plain(A... a) {
    return Pass(a...);
}
template <auto Pass, class... A>
auto in_lanes(A... a) {
    return kernel_cpu().avx2 ? pass_avx2<Pass>(a...) : pass_plain<Pass>(a...);
}

// The largest finite value of [from, to) as an order key; INT32_MIN when none.
__attribute__((always_inline)) inline int32_t finite_max_key_pass(const float* l, int32_t from, int32_t to) {
    constexpr int32_t kLanes = 8, kBlock = 64;
    int32_t key_max[kLanes];
    std::fill(key_max, key_max + kLanes, std::numeric_limits<int32_t>::min());
    int32_t keys[kBlock];
    int32_t i = from;
    for (; i + kBlock <= to; i += kBlock) {
        for (int32_t k = 0; k < kBlock; ++k) keys[k] = order_key(l[i + k]);
        for (int32_t k = 0; k < kBlock; k += kLanes)
            for (int32_t j = 0; j < kLanes; ++j) key_max[j] = std::max(key_max[j], keys[k + j]);
    }
    for (; i < to; ++i) key_max[0] = std::max(key_max[0], order_key(l[i]));
    return *std::max_element(key_max, key_max + kLanes);
}

constexpr int32_t kSumLanes = 8, kSumBlock = 64;

// Lane j of the sum takes the e^(l - m) of the finite values at j, j + 8, …
// of whole blocks in order; the values past the last block go to lane 0.
void exp_sum_tail(const float* l, int32_t i, int32_t to, float m, double* lane_sum) {
    for (; i < to; ++i)
        if (finite(l[i])) lane_sum[0] += exp_nonpositive(l[i] - m);
}

void exp_sum_plain(const float* l, int32_t from, int32_t to, float m, double* lane_sum) {
    float e[kSumBlock];
    int32_t i = from;
    for (; i + kSumBlock <= to; i += kSumBlock) {
        for (int32_t k = 0; k < kSumBlock; ++k) {
            const uint32_t keep = finite_bits(std::bit_cast<uint32_t>(l[i + k])) ? ~0u : 0u;
            e[k] = std::bit_cast<float>(std::bit_cast<uint32_t>(exp_nonpositive(l[i + k] - m)) & keep);
        }
        for (int32_t k = 0; k < kSumBlock; k += kSumLanes)
            for (int32_t j = 0; j < kSumLanes; ++j) lane_sum[j] += e[k + j];
    }
    exp_sum_tail(l, i, to, m, lane_sum);
}

// exp_sum_plain in AVX2 registers, as near as the vector exponential gives it
// (the values below e^-87, which the plain sum floors, count 0). A block's
// eight exponentials are computed side by side and added in floats before
// their sum joins the lanes in doubles: a greedy step takes this over the
// whole vocabulary, where fused chains and one widening a block take it from
// 41 to 26 us.
__attribute__((target("avx2,fma"))) void exp_sum_avx2(const float* l, int32_t from, int32_t to, float m,
                                                      double* lane_sum) {
    const __m256 vm = _mm256_set1_ps(m);
    const __m256i exp_bits = _mm256_set1_epi32(0x7f800000);
    __m256d lo = _mm256_loadu_pd(lane_sum), hi = _mm256_loadu_pd(lane_sum + 4);
    int32_t i = from;
    for (; i + kSumBlock <= to; i += kSumBlock) {
        static_assert(kSumBlock / kSumLanes == 8);
        __m256 e[kSumBlock / kSumLanes];
        for (int32_t k = 0; k < kSumBlock / kSumLanes; ++k) {
            const __m256 v = _mm256_loadu_ps(l + i + k * kSumLanes);
            const __m256i not_finite = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), exp_bits), exp_bits);
            e[k] = _mm256_andnot_ps(_mm256_castsi256_ps(not_finite), avx2::exp_nonpositive(_mm256_sub_ps(v, vm)));
        }
        const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(e[0], e[1]), _mm256_add_ps(e[2], e[3])),
                                       _mm256_add_ps(_mm256_add_ps(e[4], e[5]), _mm256_add_ps(e[6], e[7])));
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(s)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)));
    }
    _mm256_storeu_pd(lane_sum, lo);
    _mm256_storeu_pd(lane_sum + 4, hi);
    exp_sum_tail(l, i, to, m, lane_sum);
}

// The first index of `v` in l[0, n), n when none; blocks are tested in lanes
// before one is searched.
__attribute__((always_inline)) inline int32_t first_equal_pass(const float* l, int32_t n, float v) {
    constexpr int32_t kBlock = 64;
    int32_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        int32_t any = 0;
        for (int32_t k = 0; k < kBlock; ++k) any |= l[i + k] == v ? 1 : 0;
        if (any != 0) break;
    }
    while (i < n && !(l[i] == v)) ++i;
    return i;
}

// In lanes, 32 of them, so that the maxima do not each wait on the one before.
__attribute__((always_inline)) inline float max_not_nan_pass(const float* l, int32_t n) {
    constexpr int32_t kLanes = 32;
    float lanes[kLanes];
    std::fill(lanes, lanes + kLanes, kNegInf);
    int32_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int32_t j = 0; j < kLanes; ++j) lanes[j] = l[i + j] > lanes[j] ? l[i + j] : lanes[j];
    for (; i < n; ++i) lanes[0] = l[i] > lanes[0] ? l[i] : lanes[0];
    float top = lanes[0];
    for (int32_t j = 1; j < kLanes; ++j) top = lanes[j] > top ? lanes[j] : top;
    return top;
}

}  // namespace

float log_sum_exp_at(const float* l, int32_t from, int32_t to, float m) {
    double lane_sum[kSumLanes] = {};
    (kernel_avx2() ? exp_sum_avx2 : exp_sum_plain)(l, from, to, m, lane_sum);
    double sum = 0.0;
    for (const double v : lane_sum) sum += v;
    if (sum <= 0.0) return kNegInf;
    return static_cast<float>(m + std::log(sum));
}

float log_sum_exp(const float* l, int32_t from, int32_t to) {
    const int32_t top = in_lanes<finite_max_key_pass>(l, from, to);
    if (top == std::numeric_limits<int32_t>::min()) return kNegInf;
    return log_sum_exp_at(l, from, to, from_order_key(top));
}

float max_not_nan(const float* l, int32_t n) { return in_lanes<max_not_nan_pass>(l, n); }

int32_t argmax(const float* l, int32_t n, float& top) {
    top = n < 1 ? kNegInf : l[0];
    if (n < 1 || std::isnan(l[0])) return 0;
    top = max_not_nan(l, n);
    const int32_t i = in_lanes<first_equal_pass>(l, n, top);
    return i < n ? i : 0;
}

}  // namespace transcribe::logit_rows
