// Audio that is not numbers: refused at the run entry points before any work,
// since no family's front end or graph gives a meaningful answer for it.
#pragma once

#include <cstdint>

#include "transcribe.h"

namespace transcribe {

// Index of the first NaN or infinite sample, or -1 when all n are finite.
int64_t first_non_finite(const float* pcm, int64_t n);

// 1 after one error line naming the first non-finite sample ("<who>: sample
// I is NaN, ..."; with `utterance` >= 0 the line names it too), else 0.
transcribe_status refuse_non_finite(const char* who, const float* pcm, int32_t n, int32_t utterance = -1);

}  // namespace transcribe
