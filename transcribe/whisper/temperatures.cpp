#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

bool temperature_schedule(float start, float increment, std::vector<float>& out) {
    out.assign(1, start);
    if (!(increment > 0.0f)) return true;
    float prev = start;
    for (float t = start + increment; t <= 1.0001f; t += increment) {
        // Below half a unit in the last place the sum rounds back to the same value.
        if (!(t > prev)) {
            out.assign(1, start);
            return false;
        }
        out.push_back(t);
        prev = t;
    }
    return true;
}

}  // namespace transcribe::whisper
