#pragma once
// The instruction sets the kernels of this folder may use: platform's switch
// (the CPU's own, or none while a test holds the portable paths to the ops).

#include "platform/cpu_features.hpp"

namespace transcribe::graph {

using platform::force_portable_kernels;
using platform::kernel_avx2;
using platform::kernel_cpu;

}  // namespace transcribe::graph
