/*
 * Times nothing itself: a caller runs a loop for a chosen count, times it, and divides the
 * matching ops function's result by the seconds. Loops and ops functions share the chain
 * constants, so the two must change together. The target attributes let the loops use AVX2
 * whatever the build flags, so the caller must check the CPU first.
 */
#include "peak_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#pragma GCC diagnostic ignored "-Wpsabi"

namespace peak {
namespace {
constexpr int kF32Chains = 12;
constexpr int kI8Chains = 6;
}  // namespace

// Eight floats a register, two operations each: 12 * 8 * 2 = 192 a round.
double f32_fma_ops(int64_t loops) { return static_cast<double>(loops) * kF32Chains * 8 * 2; }
double i8_dot_ops(int64_t loops) { return static_cast<double>(loops) * kI8Chains * 32 * 2; }

#if defined(__x86_64__)
__attribute__((target("avx2,fma"), noinline)) float f32_fma(int64_t loops) {
    __m256 acc[kF32Chains];
#pragma GCC unroll 12
    // Different starting values keep the chains from being merged into one.
    for (int i = 0; i < kF32Chains; ++i) acc[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
    const __m256 a = _mm256_set1_ps(0.999f);
    const __m256 b = _mm256_set1_ps(1e-6f);
    for (int64_t l = 0; l < loops; ++l)
#pragma GCC unroll 12
        for (int i = 0; i < kF32Chains; ++i) acc[i] = _mm256_fmadd_ps(a, b, acc[i]);
    // Folding in every chain keeps each one's work live, though only the lowest lane is returned.
    __m256 s = acc[0];
#pragma GCC unroll 12
    for (int i = 1; i < kF32Chains; ++i) s = _mm256_add_ps(s, acc[i]);
    return _mm256_cvtss_f32(s);
}

__attribute__((target("avx2"), noinline)) int32_t i8_dot(int64_t loops) {
    static_assert(kI8Chains == 6);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, t0, t1, t2, t3;
    const __m256i s0 = _mm256_set1_epi8(-5), s1 = _mm256_set1_epi8(-3), s2 = _mm256_set1_epi8(-1);
    // These three are memory operands: six sums, four temporaries, u, ones and s0 to s2 already
    // take 15 of the 16 ymm registers.
    const __m256i s3 = _mm256_set1_epi8(1), s4 = _mm256_set1_epi8(7), s5 = _mm256_set1_epi8(5);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i u = _mm256_set1_epi8(3);
    // Written out, three chains' steps side by side: one chain after another
    // (or as the compiler orders them, with register moves) ran a third slower.
    for (int64_t l = 0; l < loops; ++l)
        __asm__(
            "vpmaddubsw %[s0], %[u], %[t0]\n\tvpmaddubsw %[s1], %[u], %[t1]\n\tvpmaddubsw %[s2], %[u], %[t2]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\tvpmaddwd %[ones], %[t1], %[t1]\n\tvpmaddwd %[ones], %[t2], %[t2]\n\t"
            "vpaddd %[t0], %[a0], %[a0]\n\tvpaddd %[t1], %[a1], %[a1]\n\tvpaddd %[t2], %[a2], %[a2]\n\t"
            "vpmaddubsw %[s3], %[u], %[t0]\n\tvpmaddubsw %[s4], %[u], %[t1]\n\tvpmaddubsw %[s5], %[u], %[t3]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\tvpmaddwd %[ones], %[t1], %[t1]\n\tvpmaddwd %[ones], %[t3], %[t3]\n\t"
            "vpaddd %[t0], %[a3], %[a3]\n\tvpaddd %[t1], %[a4], %[a4]\n\tvpaddd %[t3], %[a5], %[a5]"
            : [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [a4] "+x"(a4), [a5] "+x"(a5),
              [t0] "=&x"(t0), [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3)
            : [u] "x"(u), [ones] "x"(ones), [s0] "x"(s0), [s1] "x"(s1), [s2] "x"(s2), [s3] "m"(s3), [s4] "m"(s4),
              [s5] "m"(s5));
    // Each lane gains 3 * 4 * (-5 - 3 - 1 + 1 + 7 + 5) = 48 a round, wrapping at 32 bits.
    const __m256i t = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)),
                                       _mm256_add_epi32(a4, a5));
    return _mm256_cvtsi256_si32(t);
}
#else
float f32_fma(int64_t) { return 0.0f; }
int32_t i8_dot(int64_t) { return 0; }
#endif

}  // namespace peak
