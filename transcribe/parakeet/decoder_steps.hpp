// The greedy transducer search over any way of computing its two steps: the
// graphs of decoder_graphs.hpp in a run, a plain reference in tests.
#pragma once

#include <cstdint>
#include <vector>

#include "parakeet/decoder.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

class StepRunner {
 public:
  virtual ~StepRunner() = default;
  // The predictor over `token` (none when negative) from `in` into `out`;
  // returns out's top-layer h. False when the step could not run.
  virtual const float* predictor(int32_t token, const LstmState& in, LstmState& out) = 0;
  // The N logits of frame t's encoder projection with predictor output g
  // (NULL when the step could not run); the caller may overwrite them.
  virtual float* joint(int32_t t, const float* g) = 0;
};

struct SearchTiming {
  double proj = 0, pred = 0, joint = 0, conf = 0;  // milliseconds
};

// The greedy passes over T frames: TDT when `tdt`, else RNN-T. `committed` and
// `k_last` are the state and token going in and out; frames are recorded
// plus `offset`. With `dumps`, the first pass's predictor input, states and
// joint output are dumped, and logits become log-probabilities. 8 at the
// iteration cap (16 T + 1024 passes) or a failed step.
transcribe_status greedy_search(const Decoder& d, bool tdt, int32_t T, StepRunner& steps, LstmState& committed,
                                int32_t& k_last, int64_t offset, bool dumps, std::vector<DecodedToken>& out,
                                SearchTiming& tm, int32_t& iters);

}  // namespace transcribe::parakeet
