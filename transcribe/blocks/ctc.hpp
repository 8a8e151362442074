// Greedy CTC over per-frame class scores held on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/session.hpp"

namespace transcribe::ctc {

// The best class of each of F frames of V scores: on ties the lowest class;
// with V < 2 every frame is class 0.
int32_t frame_argmax(const float* scores, int32_t V);

// One entry per emitted class: a frame whose best class differs from the
// previous frame's and is not `blank`. The frame index goes to `frames` when given.
std::vector<int32_t> greedy_ids(const float* scores, int32_t F, int32_t V, int32_t blank,
                                std::vector<int32_t>* frames = nullptr);

// One token record per id, timed by its encoder frame: start frame × ms,
// end start + ms; `piece` gives each record's text.
void append_frame_tokens(std::vector<TokenRecord>& out, const std::vector<int32_t>& ids,
                         const std::vector<int32_t>& frames, int64_t ms_per_frame,
                         const std::function<std::string(int32_t)>& piece);

}  // namespace transcribe::ctc
