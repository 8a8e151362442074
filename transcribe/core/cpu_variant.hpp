// Which of ggml's x86 CPU backend variants (libggml-cpu-<name>.so) ggml's own
// scan would keep, told from this CPU's features without loading each variant
// to ask it: loading all fourteen to score them costs a process some 10 ms.
#pragma once

#include <string>

namespace transcribe::backend {

// The variant among `dir`'s that scores highest as ggml's variants score
// themselves: one point, and a bit per feature it is built for (FMA, F16C,
// SSE4.2, BMI2, AVX, AVX2, AVX-VNNI, AVX-512, AVX-512 VBMI, BF16, VNNI, AMX-INT8,
// from the lowest), when this CPU has them all; none otherwise. Empty when
// `dir` holds a ggml module this choice does not know (another backend, a
// variant of another name), or no variant scores: ggml's scan then decides.
std::string best_cpu_variant(const std::string& dir);

}  // namespace transcribe::backend
