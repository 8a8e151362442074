// AVX2 pieces the CPU kernels share. Each function carries its own target, so
// a file includes this whatever it is compiled for and calls them only where
// platform::kernel_avx2() says the CPU has the instructions.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "core/exp_parts.hpp"
#include "platform/cpu_features.hpp"

namespace transcribe::avx2 {

// e^x for x <= 0, within a few ulps, 0 below -87 (a masked score among them).
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive(__m256 x) {
    const __m256 in_range = _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ);
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    namespace xp = exp_parts;
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(xp::kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(xp::kLn2Hi), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(xp::kLn2Lo), r);
    __m256 p = _mm256_set1_ps(xp::kPoly[0]);
    for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(xp::kPoly[i]));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), in_range);
}

// The sum of v's eight lanes.
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The largest of s[0, n), -inf when n is 0.
__attribute__((target("avx2"))) inline float max_of(const float* s, int64_t n) {
    const int64_t n8 = n / 8 * 8;
    __m256 m = _mm256_set1_ps(-__builtin_inff());
    for (int64_t j = 0; j < n8; j += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s + j));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float r = lanes[0];
    for (int i = 1; i < 8; ++i) r = lanes[i] > r ? lanes[i] : r;
    for (int64_t j = n8; j < n; ++j) r = s[j] > r ? s[j] : r;
    return r;
}

// Eight F16 (Half) or F32 values from p, as F32.
template <bool Half>
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const void* p) {
    if constexpr (Half) {
        return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    } else {
        return _mm256_loadu_ps(static_cast<const float*>(p));
    }
}

}  // namespace transcribe::avx2

#endif
