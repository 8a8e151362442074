// The temperatures a window tries in turn: the start, then steps of the
// increment up to 1.0.
#pragma once

#include <vector>

namespace transcribe::whisper {

// Whether every step moves the single-precision temperature until 1.0 is
// passed; a step that stops moving it would make the list endless.
bool temperatures_advance(float start, float increment);

// Fills `out`; false (and `out` holds only the start) when the steps stall.
bool temperature_schedule(float start, float increment, std::vector<float>& out);

}  // namespace transcribe::whisper
