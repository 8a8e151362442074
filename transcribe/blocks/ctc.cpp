/*
 * Turns per-frame class scores into collapsed class ids and then into timed token records. The
 * frame list filled beside the ids is what gives each record its time.
 */
#include "blocks/ctc.hpp"

#include <cstddef>

namespace transcribe::ctc {

int32_t frame_argmax(const float* scores, int32_t V) {
  int32_t best = 0;
  for (int32_t v = 1; v < V; ++v)
    if (scores[v] > scores[best]) best = v;
  return best;
}

std::vector<int32_t> greedy_ids(const float* scores, int32_t F, int32_t V, int32_t blank,
                                std::vector<int32_t>* frames) {
  std::vector<int32_t> ids;
  ids.reserve(static_cast<size_t>(F > 0 ? F : 0));
  if (frames != nullptr) frames->clear();
  int32_t prev = -1;
  for (int32_t f = 0; f < F; ++f) {
    const int32_t c = V < 2 ? 0 : frame_argmax(scores + static_cast<int64_t>(f) * V, V);
    if (c != prev && c != blank) {
      ids.push_back(c);
      if (frames != nullptr) frames->push_back(f);
    }
    // Blanks update prev too, so a class repeated after a blank counts again: best classes 0 5 5 0
    // 5 with blank 0 give ids 5 5 at frames 1 and 4.
    prev = c;
  }
  return ids;
}

void append_frame_tokens(std::vector<TokenRecord>& out, const std::vector<int32_t>& ids,
                         const std::vector<int32_t>& frames, int64_t ms_per_frame,
                         const std::function<std::string(int32_t)>& piece) {
  out.reserve(out.size() + ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    TokenRecord t;
    t.id = ids[i];
    t.text = piece(ids[i]);
    // Needs frames as long as ids; frame 25 at 40 ms runs from 1000 to 1040.
    t.t0_ms = static_cast<int64_t>(frames[i]) * ms_per_frame;
    t.t1_ms = t.t0_ms + ms_per_frame;
    out.push_back(std::move(t));
  }
}

}  // namespace transcribe::ctc
