// The mel frames a run encodes. A centred front end makes n / hop + 1 frames;
// the model counts n / hop of them, and the last one holds padding only.
// Encoding it would add an encoder frame that every query attends to (one
// clip in eight) or change the last valid ones through the subsampling.
#include <algorithm>

#include "parakeet/run.hpp"

namespace transcribe::parakeet {

int32_t valid_mel_frames(const ParakeetHParams& hp, int32_t n_samples, int32_t n_frames) {
  if (hp.hop_length < 1) return n_frames;
  return std::clamp(n_samples / hp.hop_length, std::min(n_frames, 1), n_frames);
}

void keep_leading_frames(std::vector<float>& mel, int32_t rows, int32_t frames, int32_t keep) {
  if (keep >= frames || keep < 1 || rows < 1) return;
  for (int32_t r = 0; r < rows; ++r) {
    const auto from = mel.begin() + static_cast<std::ptrdiff_t>(r) * frames;
    std::copy(from, from + keep, mel.begin() + static_cast<std::ptrdiff_t>(r) * keep);
  }
  mel.resize(static_cast<size_t>(rows) * keep);
}

}  // namespace transcribe::parakeet
