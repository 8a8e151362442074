#pragma once
// The instruction sets this processor and its operating system let the kernels
// use, read once from cpuid. g++ and clang name __builtin_cpu_supports'
// features differently (clang 16 knows no "f16c"), so the engine asks here.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace transcribe::platform {

struct CpuFeatures {
    bool avx = false;
    bool f16c = false;
    bool fma = false;
    bool avx2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512_vnni = false;  // vpdpbusd on ZMM, and on YMM with avx512vl
    bool avx512_bf16 = false;
    bool avx_vnni = false;     // vpdpbusd on YMM in its VEX form
};

namespace cpu_detail {

#if defined(__x86_64__) || defined(__i386__)
// The register state the operating system saves across a switch. A CPU with
// AVX under a kernel that keeps only the SSE halves faults on the first YMM use.
inline uint64_t saved_state() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}

inline CpuFeatures read() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return f;
    const uint64_t state = saved_state();
    constexpr uint64_t kYmm = 0x6;   // SSE and AVX halves
    constexpr uint64_t kZmm = 0xe6;  // those, opmasks and the upper ZMM registers
    if ((state & kYmm) != kYmm) return f;
    f.avx = c & bit_AVX;
    f.f16c = f.avx && (c & bit_F16C);
    f.fma = f.avx && (c & bit_FMA);
    unsigned subleaves = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        subleaves = a;
        f.avx2 = f.avx && (b & bit_AVX2);
        f.avx512f = f.avx && (state & kZmm) == kZmm && (b & bit_AVX512F);
        f.avx512bw = f.avx512f && (b & bit_AVX512BW);
        f.avx512vl = f.avx512f && (b & bit_AVX512VL);
        f.avx512_vnni = f.avx512f && (c & bit_AVX512VNNI);
    }
    if (f.avx2 && subleaves >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) {
        f.avx_vnni = a & bit_AVXVNNI;
        f.avx512_bf16 = f.avx512f && (a & bit_AVX512BF16);
    }
    return f;
}
#else
inline CpuFeatures read() { return {}; }
#endif

}  // namespace cpu_detail

inline const CpuFeatures& cpu_features() {
    static const CpuFeatures f = cpu_detail::read();
    return f;
}

}  // namespace transcribe::platform
