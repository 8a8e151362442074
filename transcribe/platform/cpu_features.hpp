#pragma once
// The instruction sets of this processor, read once from cpuid: what the
// processor and its operating system let the kernels use, and what cpuid
// reports alone, as ggml's x86 CPU variants read it to score themselves. g++
// and clang name __builtin_cpu_supports' features differently (clang 16 knows
// no "f16c"), so the engine asks here, and only here.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdint>

namespace transcribe::platform {

// What cpuid reports, without asking whether the operating system saves the
// wider registers: the bits ggml's x86 variants score (ggml-cpu's cpu-feats.cpp).
struct CpuidBits {
    bool sse42 = false;
    bool avx = false;
    bool f16c = false;
    bool fma = false;
    bool bmi2 = false;
    bool avx2 = false;
    bool avx_vnni = false;
    bool avx512 = false;  // F, CD, VL, DQ and BW together
    bool avx512_vbmi = false;
    bool avx512_vnni = false;
    bool avx512_bf16 = false;
    bool amx_int8 = false;
};

struct CpuFeatures {
    // Usable: the processor has them and the operating system saves their registers.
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
    CpuidBits reported;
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

inline CpuidBits read_reported() {
    CpuidBits r;
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned top = __get_cpuid_max(0, nullptr);
    if (top >= 1) {
        __cpuid_count(1, 0, a, b, c, d);
        r.fma = c & bit_FMA;
        r.sse42 = c & bit_SSE4_2;
        r.avx = c & bit_AVX;
        r.f16c = c & bit_F16C;
    }
    if (top >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.avx2 = b & bit_AVX2;
        r.bmi2 = b & bit_BMI2;
        constexpr unsigned k512 = bit_AVX512F | bit_AVX512DQ | bit_AVX512CD | bit_AVX512BW | bit_AVX512VL;
        r.avx512 = (b & k512) == k512;
        r.avx512_vbmi = c & bit_AVX512VBMI;
        r.avx512_vnni = c & bit_AVX512VNNI;
        r.amx_int8 = d & (1u << 25);  // g++ names it bit_AMX_INT8, clang bit_AMXINT8
        __cpuid_count(7, 1, a, b, c, d);
        r.avx_vnni = a & bit_AVXVNNI;
        r.avx512_bf16 = a & bit_AVX512BF16;
    }
    return r;
}

inline CpuFeatures read() {
    CpuFeatures f;
    f.reported = read_reported();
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

// While on, kernel_cpu() reports nothing (force_portable_kernels).
inline std::atomic<bool> portable{false};
inline constexpr CpuFeatures kNone{};

}  // namespace cpu_detail

inline const CpuFeatures& cpu_features() {
    static const CpuFeatures f = cpu_detail::read();
    return f;
}

// The instruction sets the engine's own kernels may use: the CPU's, or none
// while a test holds their portable paths to the ops as it holds the vector
// ones. The kernels ask once a call, not once a value.
inline const CpuFeatures& kernel_cpu() {
    return cpu_detail::portable.load(std::memory_order_relaxed) ? cpu_detail::kNone : cpu_features();
}

// AVX2, FMA and F16C: what most kernels are compiled for.
inline bool kernel_avx2() {
    const CpuFeatures& f = kernel_cpu();
    return f.avx2 && f.fma && f.f16c;
}

// For tests only (no program sets it): while on, every kernel takes its
// portable path, whatever the CPU has. Set it only between computes.
inline void force_portable_kernels(bool on) { cpu_detail::portable.store(on, std::memory_order_relaxed); }

}  // namespace transcribe::platform
