// The matrix products an encoder computes on one clip, counted from its
// hyper-parameters: what its FLOPs are and what the sgemm baseline runs.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::kernels {

// `count` times C[rows x n] = A[rows x k] * B[n x k]^T.
struct Product {
  int64_t rows = 0, n = 0, k = 0, count = 1;
};

double flops(const std::vector<Product>& products);

struct WhisperShape {
  int64_t D, H, F, M, layers, frames;  // frames: mel frames in, twice the encoder positions
};
// Both convolutions as unfolded products, then per layer the four projections,
// the two feed-forward products and, per head, scores and the weighted sum.
std::vector<Product> whisper_encoder(const WhisperShape& s);

struct ParakeetShape {
  int64_t D, H, F, C, M, layers, frames;  // C: subsampling channels
};
// The subsampling's full and pointwise convolutions and its projection, then
// per layer two feed-forward modules, the projections (position too), per head
// content and position scores and the weighted sum, and the two pointwise
// convolutions. Depthwise convolutions are no matrix products and are left out.
std::vector<Product> parakeet_encoder(const ParakeetShape& s);

}  // namespace transcribe::kernels
