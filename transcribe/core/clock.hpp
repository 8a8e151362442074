#pragma once
// The clock the run timings read.

#include <chrono>
#include <cstdint>

namespace transcribe {

// Microseconds on the steady clock: only the difference of two readings means anything.
inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace transcribe
