// The temperatures a window tries in turn: the start, then steps of the
// increment up to 1.0; and which try a window keeps when none passes.
#pragma once

#include <vector>

namespace transcribe::whisper {

// Whether every step moves the single-precision temperature until 1.0 is
// passed; a step that stops moving it would make the list endless.
bool temperatures_advance(float start, float increment);

// Fills `out`; false (and `out` holds only the start) when the steps stall.
bool temperature_schedule(float start, float increment, std::vector<float>& out);

// How a try was judged: the compression ratio of its tokens and their mean
// log-probability.
struct TryFigures {
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
};

// Whether `candidate` is the better of two tries to keep when every try of a
// window failed its tests, as faster-whisper chooses: one whose text does not
// repeat itself (compression ratio at most the threshold) before one that
// does, then the higher mean log-probability. An equal try does not displace
// the earlier one, and a mean that is not a number never wins.
bool better_try(const TryFigures& candidate, const TryFigures& kept, float compression_ratio_threshold);

}  // namespace transcribe::whisper
