#pragma once
// The instruction sets the kernels of this folder may use: the CPU's own, or
// none while a test holds their portable paths to the ops as it holds the
// vector ones. The kernels ask once a call, not once a value.

#include <atomic>

#include "platform/cpu_features.hpp"

namespace transcribe::graph {

namespace cpu_path_detail {
extern std::atomic<bool> portable;
inline constexpr platform::CpuFeatures kNone{};
}  // namespace cpu_path_detail

inline const platform::CpuFeatures& kernel_cpu() {
    return cpu_path_detail::portable.load(std::memory_order_relaxed) ? cpu_path_detail::kNone
                                                                     : platform::cpu_features();
}

// AVX2, FMA and F16C: what most kernels here are compiled for.
inline bool kernel_avx2() {
    const platform::CpuFeatures& f = kernel_cpu();
    return f.avx2 && f.fma && f.f16c;
}

// For tests only (no program sets it): while on, every kernel here takes its
// portable path, whatever the CPU has. Set it only between computes.
void force_portable_kernels(bool on);

}  // namespace transcribe::graph
