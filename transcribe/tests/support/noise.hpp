// Seeded low noise, the audio the speed benchmarks feed the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/whisper_files.hpp"

namespace transcribe::bench {

// `n` samples of seeded noise at a tenth of full scale.
inline std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> pcm(n);
  whisper::test::Lcg rng{seed};
  for (float& v : pcm) v = 0.1f * static_cast<float>(rng.next());
  return pcm;
}

}  // namespace transcribe::bench
