// Greedy CTC over per-frame class scores held on the host.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::ctc {

// The best class of each of F frames of V scores: on ties the lowest class;
// with V < 2 every frame is class 0.
int32_t frame_argmax(const float* scores, int32_t V);

// One entry per emitted class: a frame whose best class differs from the
// previous frame's and is not `blank`. The frame index goes to `frames` when given.
std::vector<int32_t> greedy_ids(const float* scores, int32_t F, int32_t V, int32_t blank,
                                std::vector<int32_t>* frames = nullptr);

}  // namespace transcribe::ctc
