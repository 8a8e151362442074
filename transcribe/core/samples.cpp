/*
 * Finds the first NaN or infinite sample in a block and turns it into one logged error and an
 * invalid-argument status.
 */
#include "core/samples.hpp"

#include <cmath>

#include "core/log.hpp"

namespace transcribe {

int64_t first_non_finite(const float* pcm, int64_t n) {
  // With n of 0 the loop never reads pcm and the block counts as finite.
  for (int64_t i = 0; i < n; ++i)
    if (!std::isfinite(pcm[i])) return i;
  return -1;
}

transcribe_status refuse_non_finite(const char* who, const float* pcm, int32_t n, int32_t utterance) {
  const int64_t i = first_non_finite(pcm, n);
  if (i < 0) return TRANSCRIBE_STATUS_OK;
  const float v = pcm[i];
  // NaN is tested first because v > 0 is false for it, which would label it -infinity.
  const char* what = std::isnan(v) ? "NaN" : v > 0 ? "+infinity" : "-infinity";
  if (utterance >= 0)
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: utterance %d: sample %lld of %d is %s; audio samples must be finite",
               who, utterance, static_cast<long long>(i), n, what);
  else
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: sample %lld of %d is %s; audio samples must be finite", who,
               static_cast<long long>(i), n, what);
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

}  // namespace transcribe
