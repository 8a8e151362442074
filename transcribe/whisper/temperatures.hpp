// The temperatures a window tries in turn: the start, then steps of the
// increment up to 1.0.
#pragma once

#include <vector>

namespace transcribe::whisper {

// Fills `out`; false (and `out` holds only the start) when a step stops moving
// a single-precision temperature before 1.0 is passed, as such a list would
// never end.
bool temperature_schedule(float start, float increment, std::vector<float>& out);

}  // namespace transcribe::whisper
